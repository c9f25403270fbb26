#!/usr/bin/env python3
"""A scripted QEV server that serves many connections, standard library only.

Usage: qev_multi_server.py --json SCRIPT --record LOG

Listens on a free loopback port and prints "PORT <n>" on its first output
line. SCRIPT is a JSON object:
  {"connections": [[steps], [steps], ...], "probe": [steps]}
Each accepted connection waits for the client's first line (its login line).
A probe of the main-server checker (its login line carries the e-mail "@")
runs the "probe" steps; every other connection runs the next entry of
"connections" (the last one repeats). The steps are those of
qev_proto_server.py, which this script shares; the login line is already
recorded when they start, so an "expect" for it passes at once.

LOG gets the records of qev_proto_server.py, each connection's records
preceded by "CONN <n>" (n counts from 1) or "PROBE <n>", and "FAIL ..." when
a step's expectation was not met.
"""
import argparse
import json
import os
import re
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qev_proto_server as proto  # noqa: E402

PROBE = re.compile(rb"<EA>@</EA>")


class LockedLog:
    """One file shared by the connections' threads, one whole line at a time."""

    def __init__(self, path):
        self.file = open(path, "a")
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.file.write(text)

    def flush(self):
        with self.lock:
            self.file.flush()


def serve(conn, script, counters, lock, log):
    with conn:
        rec = proto.Recorder(conn, log)
        first = rec.wait_for(0, lambda r: r[0] == "L", 30)
        if first < 0:
            return
        line = rec.records[first - 1][1]
        with lock:
            if PROBE.search(line):
                counters["probe"] += 1
                steps = script.get("probe", [])
                log.write("PROBE %d\n" % counters["probe"])
            else:
                counters["conn"] += 1
                conns = script.get("connections", [[]])
                steps = conns[min(counters["conn"], len(conns)) - 1]
                log.write("CONN %d\n" % counters["conn"])
            log.flush()
        try:
            proto.run(steps, conn, rec, log)
        except OSError as e:
            log.write("FAIL %s\n" % e)
            log.flush()
        # Stay until the client is gone, so its reads end in a clean close.
        rec.wait_for(0, lambda r: r[0] == "EOF", 120)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    script = json.loads(args.json)
    log = LockedLog(args.record)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    counters = {"conn": 0, "probe": 0}
    lock = threading.Lock()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, script, counters, lock, log), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
