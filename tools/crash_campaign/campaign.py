#!/usr/bin/env python3
"""Crash campaign: the real agent killed with SIGKILL at random moments, over and over.

Starts the simulated service and the agent (a plain file as its printer), pairs them through the
panel, then runs cycles: start the agent, open the cash drawer through the panel and queue print
jobs in the service while it runs, kill it at a random moment, and check what a restart will find:

  - config.json parses, still holds the printer and the pairing (the token the service handed out,
    still valid there), and the restarted agent says it is paired;
  - every drawer opening that the panel answered 200 is either pending in config.json or was
    received by the service (matched by its time stamp, which lies inside the request's window);
  - no job is printed twice: each job's bytes carry a unique marker, counted in the printer file.

After the last cycle the agent runs once more without a kill until its pending openings are
uploaded, and every answered opening must then have reached the service.

The whole run happens in a network namespace of its own (unshare -n), so the agent's fixed panel
port cannot meet another test's agent; --no-netns runs on the host's loopback instead.

usage: campaign.py --agent BIN --sim BIN [--cycles N] [--seed S] [--resend] [--resend-last N]
                   [--max-life-ms MS] [--break-printed-record] [--keep] [--no-netns]
Prints one summary line; exits 1 on any violation, 2 when the campaign itself could not run.
"""
import argparse
import base64
import calendar
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

PANEL_PORT = 17321
PANEL_HOST = f"127.0.0.1:{PANEL_PORT}"
PAIR_CODE = "123456"
NETNS_MARK = "NUBO_CAMPAIGN_NETNS"
MARKER = re.compile(rb"#JOB:([A-Za-z0-9_-]+)#")
# The refusal of a job whose printing began before a kill and whose outcome never came.
MAY_HAVE_PRINTED = "puede que se imprimiera"
RFC3339 = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?"
                     r"(Z|[+-]\d{2}:\d{2})$")


class CampaignError(Exception):
    """The campaign could not run (not a finding about the agent)."""


def unix_ns(text):
    """Nanoseconds since the epoch of an RFC 3339 time as the agent writes it."""
    m = RFC3339.match(text)
    if not m:
        raise ValueError(f"not an RFC 3339 time: {text!r}")
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    frac = int((m.group(7) or "").ljust(9, "0"))
    zone = m.group(8)
    offset = 0
    if zone != "Z":
        offset = (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60) * (-1 if zone[0] == "-" else 1)
    return (calendar.timegm((y, mo, d, h, mi, s)) - offset) * 1_000_000_000 + frac


class Sim:
    """The simulated service as a child process."""

    def __init__(self, binary, resend, resend_last, workdir):
        args = [binary, "--port", "0", "--poll-wait-ms", "1000"]
        if resend:
            args += ["--resend", "--resend-last", str(resend_last)]
        self.log = open(os.path.join(workdir, "sim.log"), "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        m = re.search(r"http://127\.0\.0\.1:(\d+)", line)
        if not m:
            raise CampaignError(f"the simulator did not start: {line!r}")
        self.url = f"http://127.0.0.1:{m.group(1)}"

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


def panel_request(method, path, token=None, body=None, timeout=5.0):
    """One request to the agent's panel; returns (status, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", PANEL_PORT, timeout=timeout)
    try:
        headers = {"Host": PANEL_HOST}
        if token is not None:
            headers["X-Nubo-Token"] = token
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


class Agent:
    """One run of the agent binary, from start to SIGKILL."""

    def __init__(self, binary, sim_url, data_dir, log):
        self.proc = subprocess.Popen(
            [binary, "--server", sim_url, "--data-dir", data_dir, "--no-tray"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def wait_ready(self, stop):
        """The panel token once the panel answers; None when stop was set or the agent ended."""
        # Nothing announces that the port is open, so connecting is retried, briefly apart.
        while not stop.is_set() and self.proc.poll() is None:
            try:
                status, page = panel_request("GET", "/", timeout=2.0)
            except OSError:
                stop.wait(0.005)
                continue
            m = re.search(rb'const TOKEN = "([^"]+)"', page)
            if status != 200 or not m:
                raise CampaignError(f"the panel page has no token (status {status})")
            return m.group(1).decode()
        return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


class Campaign:
    def __init__(self, args, workdir):
        self.args = args
        self.rng = random.Random(args.seed)
        self.workdir = workdir
        self.data_dir = os.path.join(workdir, "data")
        self.printer = os.path.join(workdir, "printer.bin")
        self.cfg_path = os.path.join(self.data_dir, "config.json")
        self.agent_log = open(os.path.join(workdir, "agent.out"), "ab")
        self.sim = Sim(args.sim, args.resend, args.resend_last, workdir)
        self.token = None            # the token the service handed out at pairing
        self.answered = []           # (start ns, end ns) of every opening answered 200
        self.openings_tried = 0
        self.jobs_queued = []
        self.violations = []
        self.missing = set()         # windows of answered openings found nowhere
        self.early_kills = 0         # runs killed before their panel answered
        # job id -> kills that came after the job's bytes reached the printer and before the
        # agent had recorded it as printed
        self.unrecorded_at_kill = {}
        self.cycle = 0
        self.started = time.monotonic()

    # ---- set-up

    def prepare(self):
        os.makedirs(self.data_dir, mode=0o700)
        # A plain file chosen by hand, so start-up keeps it without looking for a device.
        config = {"printer": self.printer, "drawer_pin": 0, "setup_done": True,
                  "printer_manual": True}
        with open(self.cfg_path, "w") as f:
            json.dump(config, f, indent=2)
        if self.args.break_printed_record:
            # A folder where the agent keeps the ids of the jobs it printed: it can neither read
            # nor write them, and forgets them at every restart, as an agent without the record.
            os.makedirs(os.path.join(self.data_dir, "printed-jobs"))

    def pair(self):
        agent = Agent(self.args.agent, self.sim.url, self.data_dir, self.agent_log)
        try:
            ui = agent.wait_ready(threading.Event())
            if ui is None:
                raise CampaignError("the agent ended before its panel answered; see agent.out")
            status, body = panel_request("POST", "/api/pair", ui, {"code": PAIR_CODE}, 30.0)
            if status != 200:
                raise CampaignError(f"pairing through the panel failed: {status} {body!r}")
            self.token = self.sim.call("GET", "/_sim/state")["token"]
        finally:
            agent.kill()

    # ---- one cycle

    def workload(self, agent, stop, kill_at):
        """Drawer openings through the panel and jobs queued in the service until the kill."""
        try:
            ui = agent.wait_ready(stop)
        except CampaignError as e:
            self.violations.append(f"cycle {self.cycle}: {e}")
            return
        if ui is None:
            self.early_kills += 1
            return
        self.check_paired_view(ui)
        n = 0
        while not stop.is_set() and time.monotonic() < kill_at:
            if self.rng.random() < 0.5:
                self.openings_tried += 1
                start = time.time_ns()
                try:
                    status, body = panel_request("POST", "/api/drawer", ui, {})
                    end = time.time_ns()
                    if status == 200:
                        self.answered.append((start, end))
                    else:
                        self.violations.append(
                            f"cycle {self.cycle}: drawer answered {status} {body!r}")
                except OSError:
                    pass  # killed mid-request: the opening may or may not have been kept
            else:
                jobs = []
                for _ in range(self.rng.randint(1, 3)):
                    n += 1
                    job_id = f"s{self.args.seed}-c{self.cycle}-{n}"
                    payload = b"\x1b@" + f"#JOB:{job_id}#\n".encode() + b"\n\n\x1dVA\x00"
                    jobs.append({"id": job_id, "kind": "ticket",
                                 "payload": base64.b64encode(payload).decode()})
                self.sim.call("POST", "/_sim/jobs", {"jobs": jobs})
                self.jobs_queued.extend(j["id"] for j in jobs)
            # Pacing, so that the agent spends its life on more than one kind of work.
            stop.wait(self.rng.uniform(0.0, 0.04))

    def check_paired_view(self, ui):
        try:
            status, body = panel_request("GET", "/api/state", ui)
        except OSError:
            return  # killed already
        if status == 200 and not json.loads(body).get("paired"):
            self.violations.append(f"cycle {self.cycle}: the restarted agent is not paired")

    def run_cycle(self):
        self.cycle += 1
        # One run in five ends within its first 50 ms, among the start-up's own reads and saves.
        short = self.rng.random() < 0.2
        life = self.rng.uniform(0.0, 0.05 if short else self.args.max_life_ms / 1000.0)
        stop = threading.Event()
        agent = Agent(self.args.agent, self.sim.url, self.data_dir, self.agent_log)
        kill_at = time.monotonic() + life
        worker = threading.Thread(target=self.workload, args=(agent, stop, kill_at))
        worker.start()
        # The kill is the point of the exercise: it lands wherever the agent happens to be.
        stop.wait(life)
        if agent.proc.poll() is not None:
            self.violations.append(f"cycle {self.cycle}: the agent ended by itself with status "
                                   f"{agent.proc.returncode} (see agent.out)")
        agent.kill()
        stop.set()
        worker.join()
        self.check_files()
        self.note_kill_window()
        # The campaign never reads the simulator's request record; on a long run it would only
        # grow.
        self.sim.call("POST", "/_sim/clear-requests", {})

    # ---- checks

    def read_config(self):
        try:
            with open(self.cfg_path, "rb") as f:
                raw = f.read()
        except OSError as e:
            self.violations.append(f"cycle {self.cycle}: config.json unreadable: {e}")
            return None
        try:
            config = json.loads(raw)
        except ValueError as e:
            self.violations.append(f"cycle {self.cycle}: config.json does not parse: {e}")
            return None
        if not isinstance(config, dict):
            self.violations.append(f"cycle {self.cycle}: config.json is not an object")
            return None
        return config

    def check_files(self):
        config = self.read_config()
        if config is None:
            return
        token = None
        try:
            token = base64.b64decode(config.get("token_enc", ""), validate=True).decode()
        except ValueError:
            pass
        if token != self.token:
            self.violations.append(f"cycle {self.cycle}: pairing lost: token_enc "
                                   f"{config.get('token_enc')!r}")
        if config.get("printer") != self.printer or config.get("printer_manual") is not True:
            self.violations.append(f"cycle {self.cycle}: printer lost: {config.get('printer')!r}")
        state = self.sim.call("GET", "/_sim/state")
        if state["token"] != self.token or not state["token_valid"]:
            self.violations.append(f"cycle {self.cycle}: the service dropped the pairing")
        missing = self.missing_openings(config.get("pending_drawer_logs") or [],
                                        state["drawer_logs"])
        for start, end in sorted(missing - self.missing):
            self.violations.append(f"cycle {self.cycle}: opening answered 200 between {start} and "
                                   f"{end} ns is neither pending nor at the service")
        self.missing |= missing

    def missing_openings(self, pending, received):
        stamps = []
        for e in list(pending) + list(received):
            try:
                stamps.append(unix_ns(e["at"]))
            except (KeyError, TypeError, ValueError) as err:
                self.violations.append(f"cycle {self.cycle}: unreadable drawer event {e!r}: {err}")
        stamps.sort()
        missing = set()
        i = 0
        for start, end in self.answered:  # in order, and the windows do not overlap
            while i < len(stamps) and stamps[i] < start:
                i += 1
            if i == len(stamps) or stamps[i] > end:
                missing.add((start, end))
        return missing

    def note_kill_window(self):
        """Notes the last job printed before this kill when the agent had not recorded it as
        printed yet. Its bytes are on paper and its id is on disk only as "sending": a service that
        sends it again must get it refused as unknown, never printed again, so a second copy of
        such a job is a violation like any other, counted apart as kill_window_reprints."""
        try:
            with open(self.printer, "rb") as f:
                f.seek(max(0, os.path.getsize(self.printer) - 4096))
                tail = f.read()
        except FileNotFoundError:
            return
        marks = MARKER.findall(tail)
        if not marks:
            return
        last = marks[-1].decode()
        try:
            with open(os.path.join(self.data_dir, "printed-jobs"), "rb") as f:
                record = f.read()
        except OSError:  # not made yet, or made impossible by --break-printed-record
            record = b""
        if b" " + base64.b64encode(last.encode()) + b"\n" not in record:
            self.unrecorded_at_kill[last] = self.unrecorded_at_kill.get(last, 0) + 1

    def printed(self):
        try:
            with open(self.printer, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return {}
        counts = {}
        for m in MARKER.finditer(data):
            counts[m.group(1).decode()] = counts.get(m.group(1).decode(), 0) + 1
        return counts

    def check_printed_record(self, results):
        """The agent's record of printed jobs: private, whole lines that read, and every job the
        service heard had printed is in it, since a result goes out only after the record."""
        path = os.path.join(self.data_dir, "printed-jobs")
        try:
            mode = os.stat(path).st_mode & 0o777
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            mode, data = 0o600, b""
        if mode != 0o600:
            self.violations.append(f"printed-jobs has mode {mode:o}")
        recorded = set()
        # A kill can cut an append short (the kernel stops between pages); the agent drops such a
        # last line at its next start, so only whole lines are checked. A line of a time and an id
        # says the job printed; one with a step word after them ("sending" before its first byte,
        # "unsent" when none reached the printer) is a step of its road.
        for line in data.split(b"\n")[:-1]:
            parts = line.split(b" ")
            try:
                if len(parts) not in (2, 3) or not RFC3339.match(parts[0].decode()):
                    raise ValueError("not a time and an id")
                if len(parts) == 3 and parts[2] not in (b"sending", b"unsent"):
                    raise ValueError("not a step of a job's road")
                job_id = base64.b64decode(parts[1], validate=True).decode()
                if len(parts) == 2:
                    recorded.add(job_id)
            except ValueError as e:
                self.violations.append(f"printed-jobs: unreadable line {line!r}: {e}")
        # Ids leave the record after an hour; a run that long cannot be checked this way.
        if time.monotonic() - self.started > 55 * 60:
            return
        for job_id, outcomes in sorted(results.items()):
            if any(o.get("ok") is True for o in outcomes) and job_id not in recorded:
                self.violations.append(f"job {job_id} reported printed but not in printed-jobs")

    # ---- the end

    def drain(self):
        """One more run without a kill, until the pending openings are uploaded and the service
        has handed out every queued job."""
        self.cycle += 1
        stop = threading.Event()
        agent = Agent(self.args.agent, self.sim.url, self.data_dir, self.agent_log)
        try:
            ui = agent.wait_ready(stop)
            deadline = time.monotonic() + 20
            pending = None
            queued = None
            while ui is not None and time.monotonic() < deadline:
                status, body = panel_request("GET", "/api/state", ui)
                pending = json.loads(body).get("pending_drawer_logs") if status == 200 else None
                queued = self.sim.call("GET", "/_sim/state")["queued_jobs"]
                if pending == 0 and queued == 0:
                    break
                # Nothing announces an upload, not even the panel's event stream: ask again soon.
                stop.wait(0.1)
            if pending != 0 or queued != 0:
                self.violations.append(f"final run: after 20 s {pending} openings still pending, "
                                       f"{queued} jobs not fetched")
        finally:
            agent.kill()
        state = self.sim.call("GET", "/_sim/state")
        missing = self.missing_openings([], state["drawer_logs"])
        for start, end in sorted(missing - self.missing):
            self.violations.append(f"final run: opening answered 200 between {start} and {end} ns "
                                   "never reached the service")
        self.missing |= missing
        return state

    def summary(self, state):
        counts = self.printed()
        duplicates = {k: v for k, v in counts.items() if v > 1}
        kill_window = 0
        # A job begun is on disk as "sending" before its first byte, so a kill between its bytes
        # and its "printed" line leaves it unknown, never printed again: every second copy is a
        # violation. kill_window counts those that only that window would explain.
        for job_id, n in sorted(duplicates.items()):
            if n - 1 <= self.unrecorded_at_kill.get(job_id, 0):
                kill_window += 1
            self.violations.append(f"job {job_id} printed {n} times")
        results = self.sim.call("GET", "/_sim/results")
        # The jobs refused because a kill left their fate unknown: the person at the till decides.
        unknown = sorted(job_id for job_id, outcomes in results.items()
                         if any(MAY_HAVE_PRINTED in str(o.get("error", "")) for o in outcomes))
        if not self.args.break_printed_record:
            self.check_printed_record(results)
        delivered = sum(len(v) for v in results.values())
        uploads = [e["at"] for e in state["drawer_logs"]]
        mode = f"resend resend_last={self.args.resend_last}" if self.args.resend else "honest"
        if self.args.break_printed_record:
            mode += " printed_record=broken"
        line = (f"crash campaign: mode={mode} seed={self.args.seed} cycles={self.args.cycles} "
                f"openings={len(self.answered)} jobs={len(self.jobs_queued)} "
                f"duplicates={len(duplicates) - kill_window} missing={len(self.missing)} | "
                f"kill_window_reprints={kill_window} unknown={len(unknown)} "
                f"printed={len(counts)} extra_prints={sum(duplicates.values()) - len(duplicates)} "
                f"unprinted={len(set(self.jobs_queued) - set(counts))} "
                f"results_posted={delivered} openings_unanswered="
                f"{self.openings_tried - len(self.answered)} "
                f"uploads_repeated={len(uploads) - len(set(uploads))} "
                f"killed_before_panel={self.early_kills}")
        if unknown:
            shown = " ".join(unknown[:20]) + (" …" if len(unknown) > 20 else "")
            line += f"\nunknown fate (refused as '{MAY_HAVE_PRINTED}'): {shown}"
        if self.args.resend and delivered <= len(counts):
            # Without a repeated delivery the resend figures would look like good news.
            self.violations.append("resend mode: the service sent no job twice")
        return line


def in_own_netns(argv):
    """Runs this script again inside a fresh network namespace with its loopback up."""
    env = dict(os.environ, **{NETNS_MARK: "1"})
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-n"]
    cmd = unshare + ["sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                     os.path.abspath(__file__)] + argv
    try:
        return subprocess.call(cmd, env=env)
    except FileNotFoundError:
        print("crash campaign: unshare not found; use --no-netns with the panel port free",
              file=sys.stderr)
        return 2


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", required=True, help="the velanu-nubo binary")
    p.add_argument("--sim", required=True, help="the velanu-sim binary")
    p.add_argument("--cycles", type=int, default=20)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--resend", action="store_true",
                   help="the service sends the jobs it has handed out again in every answer")
    p.add_argument("--resend-last", type=int, default=200,
                   help="resend mode sends again only the last N jobs handed out (0: all); "
                        "keeps the answers of a long run short")
    p.add_argument("--break-printed-record", action="store_true",
                   help="keeps the agent from recording the jobs it printed, to show what the "
                        "campaign finds without that record")
    p.add_argument("--max-life-ms", type=int, default=1500,
                   help="each run of the agent is killed after a random time up to this")
    p.add_argument("--keep", action="store_true", help="keep the work folder even on success")
    p.add_argument("--no-netns", action="store_true",
                   help="use the host's loopback (the panel port must be free)")
    args = p.parse_args()

    if not args.no_netns and os.environ.get(NETNS_MARK) != "1":
        return in_own_netns(sys.argv[1:])
    if args.no_netns:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", PANEL_PORT)) == 0:
                print(f"crash campaign: port {PANEL_PORT} is in use", file=sys.stderr)
                return 2

    workdir = tempfile.mkdtemp(prefix="nubo-crash-")
    campaign = None
    started = time.monotonic()
    try:
        campaign = Campaign(args, workdir)
        campaign.prepare()
        campaign.pair()
        for _ in range(args.cycles):
            campaign.run_cycle()
        state = campaign.drain()
        line = campaign.summary(state)
    except CampaignError as e:
        print(f"crash campaign: could not run: {e} (work folder {workdir})", file=sys.stderr)
        return 2
    finally:
        if campaign:
            campaign.sim.stop()
            campaign.agent_log.close()

    for v in campaign.violations[:50]:
        print("VIOLATION:", v)
    if len(campaign.violations) > 50:
        print(f"... and {len(campaign.violations) - 50} more")
    print(f"{line} | {time.monotonic() - started:.1f} s")
    if campaign.violations or args.keep:
        print(f"work folder kept: {workdir}")
    else:
        shutil.rmtree(workdir)
    return 1 if campaign.violations else 0


if __name__ == "__main__":
    sys.exit(main())
