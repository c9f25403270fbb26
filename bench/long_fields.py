#!/usr/bin/env python3
"""A connected `Ovicon run` given long fields by its server, two settings:

ids   The scripted QEV server of tests/support/ logs the client in and sends
      one client list of MEMBERS members whose ids are ID_BYTES bytes each
      (2000 of 65 000 bytes: 130 MB on the wire), then a keep-alive a second.
      Measured from /proc once the list is in: the client's resident memory
      then, and the most it ever held (VmHWM); also how long the list took,
      what the client said about the ids, its links, and how long `Ovicon
      list` took to answer over the command channel. Goal: the most resident
      memory under 250 MB.
slow  The server sends a client list whose second line is one member with a
      60 000-byte description, steadily at 4 000 bytes a second (15 s, far
      longer than the 8 s activity time-out), then a keep-alive a second; a
      new link gets the same. Measured: the links the client made until the
      list was in and 3 s later, and its "Read timed out" lines. Goal: one
      link, the list read whole.

The client has no sound devices and its command channel on a free loopback
port.

Usage: long_fields.py OVICON [MEMBERS] [ID_BYTES]   (default: 2000 65000)
Prints lines beginning "BENCH "; exits 1 when a goal is missed.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

GOAL_MB = 250
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOGIN = [
    {"op": "login", "version": "2014004",
     "tags": [["SV", "2014004"], ["AL", "OK"], ["SEF", "15"], ["NT", "Main"], ["ID", "17"]]},
    {"op": "expect", "match": "RX0", "timeout": 60},
    {"op": "networks", "names": ["Main"]},
]
KEEPALIVES = {"op": "repeat", "count": 600, "steps": [{"op": "keepalive"}, {"op": "sleep", "ms": 1000}]}
OWN = {"status": "80", "fields": [["8", "17"], ["2", "BENCH1, Bench user"]]}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def status_kb(pid, key):
    m = re.search(r"^%s:\s+(\d+) kB" % key, read("/proc/%d/status" % pid), re.M)
    return int(m.group(1)) if m else 0


class Run:
    """The scripted server with one connection's steps, and the client."""

    def __init__(self, ovicon, work, steps):
        self.ovicon = ovicon
        self.record = os.path.join(work, "server.rec")
        self.log = os.path.join(work, "ovicon.log")
        self.cfg = os.path.join(work, "bench.cfg")
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tests/support/qev_multi_server.py"), "--json",
             json.dumps({"probe": [], "connections": [steps]}), "--record", self.record],
            stdout=subprocess.PIPE, text=True)
        self.client = None
        first = self.server.stdout.readline()
        if not first.startswith("PORT "):
            raise RuntimeError("the scripted server did not start")
        with open(self.cfg, "w") as f:
            f.write(f"""[Auth]
Callsign=BENCH1
OperatorName=Bench user
EMailAddress=bench@example.org
City=Oslo
Country=Norway
Password=bench-password
ClientType=PC
[Server]
ServerAddress=127.0.0.1
ServerPort={int(first.split()[1])}
[Manager]
DynamicPasswordMode=NO
[Audio]
InDevice=
OutDevice=
[Command]
CommandEnabled=yes
CommandPort={free_port()}
CommandIPVersion=4
[System]
WriteDir={work}
LogFile={self.log}
LogClientList=NUMBER
CharsetName=UTF-8
""")
        self.client = subprocess.Popen([ovicon, "run", self.cfg], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        if not wait_for(lambda: "QEV protocol is initiated" in read(self.log), 60):
            raise RuntimeError("not logged in within 60 s")

    def wait_clients(self, count, seconds):
        """Seconds until the log says "Clients: count"; None when it did not."""
        start = time.monotonic()
        want = "Clients: %d" % count
        if not wait_for(lambda: want in read(self.log) or self.client.poll() is not None, seconds):
            return None
        return None if self.client.poll() is not None else time.monotonic() - start

    def links(self):
        return read(self.record).count("CONN ")

    def said(self, text):
        return [l[25:] for l in read(self.log).splitlines() if text in l]

    def stop(self):
        for p in (self.client, self.server):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()


def huge_ids(ovicon, work, members, id_bytes):
    steps = LOGIN + [{"op": "clients3", "clients": [OWN], "generate": members, "id_bytes": id_bytes}, KEEPALIVES]
    run = Run(ovicon, work, steps)
    try:
        arrived = run.wait_clients(members + 1, 300)
        if arrived is None:
            print("BENCH huge ids: the list was not logged within 300 s, or the client ended", file=sys.stderr)
            return False
        rss_in = status_kb(run.client.pid, "VmRSS")
        t = time.monotonic()
        answer = subprocess.run([ovicon, "-c", run.cfg, "list"], capture_output=True, timeout=120)
        list_ms = (time.monotonic() - t) * 1000
        listed = answer.stdout.decode(errors="replace").count("\n")
        time.sleep(2)
        rss = status_kb(run.client.pid, "VmRSS")
        hwm = status_kb(run.client.pid, "VmHWM")
        said = run.said("id is longer")
        met = hwm / 1024 < GOAL_MB
        print(f"BENCH huge ids: {members} members with {id_bytes}-byte ids: most resident {hwm / 1024:.0f} MB "
              f"(goal: under {GOAL_MB} MB; {'met' if met else 'MISSED'})")
        print(f"      resident {rss_in / 1024:.0f} MB once the list was in, {rss / 1024:.0f} MB 2 s later; "
              f"the list took {arrived:.1f} s; {run.links()} link(s); `Ovicon list`: exit {answer.returncode}, "
              f"{listed} lines in {list_ms:.0f} ms")
        print(f"      said {len(said)} time(s): {said[0][:150] if said else '-'}")
        return met
    finally:
        run.stop()


def slow_line(ovicon, work):
    member = {"status": "80", "fields": [["8", "slow1"], ["2", "Slow"], ["4", "D" * 60000]]}
    steps = LOGIN + [{"op": "clients3", "clients": [OWN, member], "chunk": 400, "gap_ms": 100}, KEEPALIVES]
    run = Run(ovicon, work, steps)
    try:
        arrived = run.wait_clients(2, 60)
        time.sleep(3)
        links = run.links()
        cut = len(run.said("Read timed out"))
        met = arrived is not None and links == 1
        took = "not read within 60 s" if arrived is None else f"read whole in {arrived:.1f} s"
        print(f"BENCH slow line: a 60 000-byte list line at 4000 bytes/s: {took}, {links} link(s), "
              f"{cut} read time-out(s) (goal: one link, read whole; {'met' if met else 'MISSED'})")
        return met
    finally:
        run.stop()


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    ovicon = os.path.realpath(sys.argv[1])
    members = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    id_bytes = int(sys.argv[3]) if len(sys.argv) > 3 else 65000
    status = 0
    for name, measure in (("ids", lambda w: huge_ids(ovicon, w, members, id_bytes)),
                          ("slow", lambda w: slow_line(ovicon, w))):
        work = tempfile.mkdtemp(prefix="long-fields-%s." % name)
        try:
            if not measure(work):
                status = 1
        except RuntimeError as e:
            print(f"BENCH {name}: not measured: {e}", file=sys.stderr)
            status = 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
