#!/usr/bin/env python3
"""What one hostile server or misbehaving member can do to `Ovicon run`.

For each flood the scripted QEV server of tests/support logs the client in and
then sends the flood at full speed for SECONDS (no pacing: as fast as the
client reads). Measured from the outside, beside a quiet client logged in to
the same kind of server: the client's resident memory (sampled every half
second, and its high-water mark at the end), the growth of its log over the
flood, and how long the owner waits for `Ovicon list` (a process of its own,
start to exit) asked every few seconds during the flood. The run's last log
line says how many records its queue held at most.

Floods: empty block lists (marker 0x08, 4 bytes each), network lists (0x05),
notices (0x0B), access modes (0x0A), sound faster than real time (0x02
packets of one member, back to back), one member keying up and down (one
packet, then the end of talk), and members joining and leaving a list of
65 000 (change markers, one join or leave each).

Goals: under 150 MB resident, under 250 KB of log growth, every `list`
answered within 3 s.

Usage: remote_flood.py OVICON [SECONDS] [FLOOD...]   (default: 30 s, every flood)
Prints lines beginning "BENCH "; exits 1 when a goal is missed.
"""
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "tests", "support", "qev_proto_server.py")
GOAL_RSS_MB = 150
GOAL_LOG_KB = 250
GOAL_LIST_S = 3.0
STORM_MEMBERS = 65000

PACKET = "020002" + "00" * 325
FLOODS = {
    "blocks": ("empty block lists", {"op": "blast", "hex": "08300D0A"}),
    "networks": ("network lists", {"op": "blast", "hex": "05310D0A4D61696E0D0A"}),
    "notices": ("notices", {"op": "blast", "hex": "0B300D0A"}),
    "modes": ("access modes", {"op": "blast", "hex": "0A320D0A300D0A300D0A"}),
    "sound": ("sound faster than real time", {"op": "blast", "hex": PACKET, "burst": 16}),
    "keyflips": ("one member keying up and down", {"op": "blast", "hex": PACKET + "00", "burst": 16}),
    "storm": ("joins and leaves on %d members" % STORM_MEMBERS, {"op": "storm", "size": STORM_MEMBERS}),
}


def members(storm):
    if storm:
        return {"op": "clients3", "generate": STORM_MEMBERS}
    return {"op": "clients3", "clients": [
        {"status": "80", "fields": [["8", "17"], ["2", "BENCH1, Bench user"], ["5", "NO"]]},
        {"status": "80", "fields": [["8", "42"], ["2", "R1ABC, Ivan"], ["5", "RU"]]}]}


def script(flood, seconds):
    steps = [
        {"op": "expect", "match": "CT:.*", "timeout": 60},
        {"op": "login", "version": "2014004",
         "tags": [["SV", "2014004"], ["AL", "OK"], ["SEF", "15"], ["NT", "Main"], ["ID", "17"]]},
        {"op": "expect", "match": "RX0", "timeout": 60},
        {"op": "networks", "names": ["Main"]},
        members(flood is not None and flood["op"] == "storm"),
        # The client settles before the flood (the test measures from here).
        {"op": "sleep", "ms": 3000},
    ]
    if flood is not None:
        f = dict(flood)
        f["seconds"] = seconds
        steps.append(f)
    else:
        for _ in range(seconds):
            steps += [{"op": "keepalive"}, {"op": "sleep", "ms": 1000}]
    steps.append({"op": "message", "sender": "42", "lines": ["the end"], "flag": "A"})
    for _ in range(600):
        steps += [{"op": "keepalive"}, {"op": "sleep", "ms": 1000}]
    return steps


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return False


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def status_kb(pid, key):
    for line in read("/proc/%d/status" % pid).decode(errors="replace").splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def run_one(ovicon, name, flood, seconds, work):
    d = os.path.join(work, name)
    os.makedirs(os.path.join(d, "home"))
    with open(os.path.join(d, "home", ".asoundrc"), "w") as f:
        f.write("pcm.qevbenchnull {\n  type null\n}\n")
    with open(os.path.join(d, "script.json"), "w") as f:
        json.dump(script(flood, seconds), f)
    server_log = os.path.join(d, "server.log")
    server = subprocess.Popen([sys.executable, SERVER, os.path.join(d, "script.json"), server_log],
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        cmd_port = s.getsockname()[1]
    log = os.path.join(d, "ovicon.log")
    cfg = os.path.join(d, "bench.cfg")
    with open(cfg, "w") as f:
        f.write("[Auth]\nCallsign=BENCH1\nOperatorName=Bench user\nEMailAddress=bench@example.org\nCity=Oslo\n"
                "Country=Norway\nPassword=bench-password\nClientType=PC\n"
                "[Server]\nServerAddress=127.0.0.1\nServerPort=%d\n[Manager]\nDynamicPasswordMode=NO\n"
                "[Audio]\nInDevice=ALSA:qevbenchnull\nOutDevice=ALSA:qevbenchnull\n"
                "[System]\nWriteDir=%s\nLogFile=%s\nCharsetName=UTF-8\n"
                "[Command]\nCommandEnabled=yes\nCommandIPVersion=4\nCommandPort=%d\n" % (port, d, log, cmd_port))
    env = dict(os.environ, HOME=os.path.join(d, "home"), JACK_NO_START_SERVER="1")
    client = subprocess.Popen([ovicon, "run", cfg], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    result = {"name": name}
    try:
        if not wait_for(lambda: b": QEV protocol is initiated: " in read(log), 120):
            result["error"] = "not logged in"
            return result
        started = b"BLASTING" if flood and flood["op"] == "blast" else b"STORMING"
        if flood is not None and not wait_for(lambda: started in read(server_log), 60):
            result["error"] = "the flood did not start"
            return result
        if flood is None:
            time.sleep(3)
        log0 = len(read(log))
        rss, lists = [], []
        end = time.monotonic() + seconds
        next_list = time.monotonic() + 2
        while time.monotonic() < end:
            rss.append(status_kb(client.pid, "VmRSS"))
            if time.monotonic() >= next_list:
                t0 = time.monotonic()
                try:
                    r = subprocess.run([ovicon, "list", cfg], capture_output=True, timeout=60, env=env)
                    ok = r.returncode == 0 and r.stdout.count(b"\n") > 0
                except subprocess.TimeoutExpired:
                    ok = False
                lists.append((time.monotonic() - t0, ok))
                next_list = time.monotonic() + 5
            time.sleep(0.5)
        # The flood's last records read and logged: the message after it.
        caught_up = wait_for(lambda: b"> the end" in read(log), 300)
        result.update(rss_max=max(rss) / 1024, hwm=status_kb(client.pid, "VmHWM") / 1024,
                      log_kb=(len(read(log)) - log0) / 1024, lists=lists, caught_up=caught_up)
    finally:
        client.send_signal(signal.SIGINT)
        try:
            client.wait(60)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
        server.terminate()
        server.wait()
    text = read(log).decode(errors="replace")
    m = re.search(r"Engine queue: at most (\d+) requests of the owner and (\d+) reports waited; (\d+)", text)
    result["queue"] = m.groups() if m else None
    result["links"] = text.count("Connected to QEV Server: OK")
    sent = re.search(rb"(BLAST|STORM) (\d+) ", read(server_log))
    result["sent"] = int(sent.group(2)) if sent else 0
    result["held"] = sum(int(x) for x in re.findall(r"(\d+) log lines held back", text))
    return result


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    ovicon = os.path.realpath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    names = sys.argv[3:] or list(FLOODS)
    work = tempfile.mkdtemp(prefix="remote-flood.")
    status = 0
    try:
        quiet = run_one(ovicon, "quiet", None, seconds, work)
        if "error" in quiet:
            print("BENCH remote flood, quiet client: %s; MISSED" % quiet["error"])
            return 1
        print("BENCH remote flood, quiet client, %d s: RSS at most %.1f MB (high-water %.1f MB), log +%.1f KB, "
              "list %s" % (seconds, quiet["rss_max"], quiet["hwm"], quiet["log_kb"],
                           ", ".join("%.2f s" % t for t, _ in quiet["lists"])))
        for name in names:
            what, flood = FLOODS[name]
            r = run_one(ovicon, name, flood, seconds, work)
            if "error" in r:
                print("BENCH remote flood, %s: %s; MISSED" % (what, r["error"]))
                status = 1
                continue
            worst = max((t for t, _ in r["lists"]), default=0.0)
            answered = all(ok for _, ok in r["lists"]) and r["lists"]
            met = (r["hwm"] < GOAL_RSS_MB and r["log_kb"] < GOAL_LOG_KB and answered and worst <= GOAL_LIST_S
                   and r["caught_up"] and r["links"] == 1)
            status = status if met else 1
            print("BENCH remote flood, %s, %d s (%d sent): RSS at most %.1f MB (high-water %.1f MB; goal under %d), "
                  "log +%.1f KB (goal under %d; %d lines held back), list %s (goal all answered within %.0f s), "
                  "%d link(s), queue at most %s owner / %s reports (%s merged); %s"
                  % (what, seconds, r["sent"], r["rss_max"], r["hwm"], GOAL_RSS_MB, r["log_kb"], GOAL_LOG_KB,
                     r["held"], ", ".join("%.2f s%s" % (t, "" if ok else " FAILED") for t, ok in r["lists"]),
                     GOAL_LIST_S, r["links"], *(r["queue"] or ("?", "?", "?")), "met" if met else "MISSED"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
