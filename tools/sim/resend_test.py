#!/usr/bin/env python3
"""The simulator's resend mode against its default: which jobs each poll answer carries.

usage: resend_test.py VELANU_SIM
"""
import json
import re
import subprocess
import sys
import urllib.request


class Sim:
    def __init__(self, binary, *flags):
        self.proc = subprocess.Popen([binary, "--port", "0", "--poll-wait-ms", "50", *flags],
                                     stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        self.url = re.search(r"http://127\.0\.0\.1:\d+", line).group(0)
        self.token = self.call("POST", "/api/pos-agent/pair", {"code": "123456"})["token"]

    def call(self, method, path, body=None, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=headers)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def queue(self, *ids):
        self.call("POST", "/_sim/jobs", {"jobs": [{"id": i, "kind": "t", "payload": ""} for i in ids]})

    def poll(self):
        reply = self.call("GET", "/api/pos-agent/jobs?wait=1", token=self.token)
        return [j["id"] for j in reply["jobs"]]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def expect(what, got, want, failures):
    if got != want:
        failures.append(f"{what}: got {got}, want {want}")


def main():
    binary = sys.argv[1]
    failures = []

    sim = Sim(binary)
    try:
        sim.queue("j1", "j2")
        expect("default: first answer", sim.poll(), ["j1", "j2"], failures)
        expect("default: nothing twice", sim.poll(), [], failures)
        sim.call("POST", "/_sim/resend", {"on": True})
        sim.queue("j3")
        expect("turned on: jobs sent before come again, then the new one", sim.poll(),
               ["j1", "j2", "j3"], failures)
        expect("turned on: a held poll with nothing new", sim.poll(), ["j1", "j2", "j3"], failures)
        sim.call("POST", "/_sim/resend", {"on": False})
        sim.queue("j4")
        expect("turned off again", sim.poll(), ["j4"], failures)
    finally:
        sim.stop()

    sim = Sim(binary, "--resend")
    try:
        expect("flag: nothing handed out yet", sim.poll(), [], failures)
        sim.queue("a")
        expect("flag: first answer", sim.poll(), ["a"], failures)
        sim.queue("b", "c")
        expect("flag: old first, then new in order", sim.poll(), ["a", "b", "c"], failures)
    finally:
        sim.stop()

    # A long run keeps its answers short: only the last jobs handed out come again.
    sim = Sim(binary, "--resend", "--resend-last", "2")
    try:
        sim.queue("a")
        expect("last 2: first answer", sim.poll(), ["a"], failures)
        sim.queue("b", "c")
        expect("last 2: the one before, then the new ones", sim.poll(), ["a", "b", "c"], failures)
        expect("last 2: only the two latest again", sim.poll(), ["b", "c"], failures)
    finally:
        sim.stop()

    for f in failures:
        print("FAIL", f)
    print("resend mode:", "ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
