#!/usr/bin/env python3
"""The resting agent: start-up time, resident memory and wake-ups per second.

Runs the real binary, paired with the simulated service through config.json, with one event
stream open, and watches it for a minute. Needs the panel port 17321 free; run.sh runs it in a
network namespace of its own so that nothing else on the machine reaches that port.

usage: resting_agent.py BUILD_DIR [SECONDS]
"""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

PANEL = ("127.0.0.1", 17321)
STARTS = 10


def sim_call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read()


def panel_get(path, timeout=1.0):
    c = http.client.HTTPConnection(*PANEL, timeout=timeout)
    try:
        c.request("GET", path, headers={"Host": "127.0.0.1:17321"})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def tasks_switches(pid):
    vol = invol = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        vol += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        invol += int(line.split()[1])
        except FileNotFoundError:
            pass
    return vol, invol


def per_task(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                n = 0
                for line in f:
                    if "ctxt_switches" in line:
                        n += int(line.split()[1])
            out[tid] = n
        except FileNotFoundError:
            pass
    return out


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return ""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    agent = os.path.join(build, "velanu-nubo")
    simbin = os.path.join(build, "tools", "sim", "velanu-sim")
    for p in (agent, simbin):
        if not os.access(p, os.X_OK):
            sys.exit(f"missing {p}")
    with socket.socket() as s:
        if s.connect_ex(PANEL) == 0:
            sys.exit("port 17321 is in use; stop whatever holds it first")

    data = tempfile.mkdtemp(prefix="nubo-rest-")
    procs = []
    try:
        sim = subprocess.Popen([simbin, "--port", "0"], stdout=subprocess.PIPE, text=True)
        procs.append(sim)
        first = sim.stdout.readline()
        base = re.search(r"(http://\S+)", first).group(1)
        token = "resttok"
        sim_call(base, "POST", "/_sim/pair-code",
                 {"code": "123456", "org": "Panadería Núñez", "agent": "Caja 1",
                  "agent_id": "a1", "token": token})
        sim_call(base, "POST", "/api/pos-agent/pair",
                 {"code": "123456", "version": "0.1.1", "host_name": "bench"})
        os.chmod(data, 0o700)
        cfg = {"token_enc": base64.b64encode(token.encode()).decode(),
               "agent_id": "a1", "agent_name": "Caja 1", "org_name": "Panadería Núñez",
               "printer": os.path.join(data, "printer.bin"), "drawer_pin": 0,
               "setup_done": True, "printer_manual": True}
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump(cfg, f)
        os.chmod(os.path.join(data, "config.json"), 0o600)

        # Start-up: from exec to the first answered panel request, several times over, since the
        # machine is shared; the last start stays up for the resting figures.
        env = dict(os.environ, BROWSER="true")  # the panel opens in no real browser
        startups = []
        for run in range(STARTS):
            t0 = time.perf_counter()
            proc = subprocess.Popen([agent, "--no-tray", "--data-dir", data, "--server", base],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=env)
            page = None
            while time.perf_counter() - t0 < 5:
                try:
                    status, page = panel_get("/", timeout=0.5)
                    if status == 200:
                        break
                except OSError:
                    time.sleep(0.0002)
            startups.append((time.perf_counter() - t0) * 1000)
            if page is None:
                sys.exit("the agent never answered")
            if run < STARTS - 1:
                proc.terminate()
                proc.wait()
                while True:  # the port is free again once the old agent is gone
                    with socket.socket() as s:
                        if s.connect_ex(PANEL) != 0:
                            break
                    time.sleep(0.01)
        procs.append(proc)
        startups.sort()
        m = re.search(rb'"([0-9a-f]{48})"', page)
        if not m:
            sys.exit("no panel token in the page")
        ui = m.group(1).decode()

        stream = subprocess.Popen(["curl", "-sN", f"http://127.0.0.1:17321/api/events?t={ui}"],
                                  stdout=subprocess.PIPE)
        procs.append(stream)
        time.sleep(17)  # the first poll is held 15 s before its empty answer
        conn = json.loads(panel_get_state(ui))["conn"]

        pid = proc.pid
        threads = len(os.listdir(f"/proc/{pid}/task"))
        sim_call(base, "POST", "/_sim/clear-requests", {})
        v0, i0 = tasks_switches(pid)
        perf = None
        if shutil.which("perf"):
            perf = subprocess.Popen(["perf", "stat", "-x,", "-e",
                                     "context-switches,cpu-clock", "-p", str(pid), "--",
                                     "sleep", str(seconds)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # Other programs talking to the panel port meanwhile (another test run that waits for
        # its own agent, say) spoil the figures; each closed connection lingers in TIME-WAIT.
        foreign = set()
        def lingering():
            out = subprocess.run(["ss", "-tnH", "state", "time-wait",
                                  "( sport = :17321 or dport = :17321 )"],
                                 capture_output=True, text=True).stdout
            return {" ".join(line.split()[-2:]) for line in out.splitlines()}
        before = lingering()
        closed = set()
        rss_peak = 0
        end = time.time() + seconds
        timeline = []  # (second, {tid: switches}) for the seconds that had any
        last = per_task(pid)
        t_start = time.time()
        while time.time() < end:
            rss_peak = max(rss_peak, int(status_field(pid, "VmRSS").split()[0]))
            time.sleep(1)
            closed |= lingering() - before
            ss = subprocess.run(["ss", "-tnpH", "state", "established", "dport", "= :17321"],
                                capture_output=True, text=True).stdout
            for m in re.finditer(r'users:\(\("([^"]+)",pid=(\d+)', ss):
                if int(m.group(2)) != stream.pid:
                    foreign.add(f"{m.group(1)}[{m.group(2)}]")
            now = per_task(pid)
            delta = {t: now[t] - last.get(t, 0) for t in now if now[t] != last.get(t, 0)}
            if delta:
                timeline.append((int(time.time() - t_start), delta))
            last = now
        v1, i1 = tasks_switches(pid)
        perf_out = perf.communicate()[1] if perf else ""
        reqs = json.loads(sim_call(base, "GET", "/_sim/requests"))
        polls = sum(1 for r in reqs if r["path"].startswith("/api/pos-agent/jobs"))
        status = sum(1 for r in reqs if r["path"].startswith("/api/pos-agent/status"))

        print(f"connection word after settling: {conn}")
        print(f"start-up, exec to first answered panel request, {STARTS} starts: "
              f"min {startups[0]:.1f} ms, median {startups[len(startups) // 2]:.1f} ms, "
              f"max {startups[-1]:.1f} ms")
        print(f"threads: {threads}")
        print(f"resident memory: {status_field(pid, 'VmRSS')} now, peak over the minute "
              f"{rss_peak} kB (VmHWM {status_field(pid, 'VmHWM')})")
        with open(f"/proc/{pid}/smaps_rollup") as f:
            roll = {l.split(":")[0]: l.split(":")[1].strip() for l in f if ":" in l}
        print(f"  of which: Pss {roll.get('Pss')}, Anonymous {roll.get('Anonymous')}, "
              f"Private_Dirty {roll.get('Private_Dirty')}; the rest is shared library text")
        print(f"context switches over {seconds} s, all threads: voluntary {v1 - v0}, "
              f"involuntary {i1 - i0} -> {(v1 - v0 + i1 - i0) / seconds:.2f} wake-ups/s")
        busy = ", ".join(f"{sec}s:" + "/".join(f"{t}={n}" for t, n in d.items())
                         for sec, d in timeline[:12])
        for tid in sorted({t for _, d in timeline for t in d}):
            try:
                with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                    call = f.read().split()
                with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                    wchan = f.read()
                print(f"  thread {tid}{' (main)' if int(tid) == pid else ''}: blocked in syscall "
                      f"{call[0] if call else '?'} (args {' '.join(call[1:4])}), wchan {wchan}")
            except OSError:
                pass
        print(f"seconds with wake-ups: {len(timeline)} of {seconds} ({busy})")
        if foreign or closed:
            print(f"WARNING: other clients used the panel port meanwhile: {sorted(foreign)} "
                  f"{len(closed)} closed connections; the wake-up figures are not the agent's "
                  f"own")
        print(f"service requests meanwhile: {polls} polls, {status} status reports")
        for line in perf_out.splitlines():
            if "context-switches" in line or "cpu-clock" in line or "not supported" in line:
                print(f"perf stat: {line}")
        if perf and not perf_out.strip():
            print("perf stat: no output")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(data, ignore_errors=True)


def panel_get_state(ui):
    c = http.client.HTTPConnection(*PANEL, timeout=2)
    try:
        c.request("GET", "/api/state", headers={"Host": "127.0.0.1:17321", "X-Nubo-Token": ui})
        return c.getresponse().read()
    finally:
        c.close()


if __name__ == "__main__":
    main()
