#!/usr/bin/env python3
"""Received-audio latency of `Ovicon run` on the paced test sound device.

Usage: rx_latency.py OVICON PACED_MODULE [RECEPTIONS]

For each setting (OutFactor 1 and 2 at 8000 and 48000 Hz) the scripted QEV
server of tests/support sends RECEPTIONS transmissions (default 8) of one
second each, in packets of 200 ms at real time, a little over two seconds
apart and each at another point of the client's capture period. The client
plays them on the paced device (tests/support/paced_pcm.c, PACED_MODULE),
which records every write with its time; its capture runs on the same kind
of device, as a sound card would.

Latency of a reception: from the moment the server has sent its first voice
packet to the write that brings the packet's first samples into the device.
The script prints per setting the median, how much it varies from one
reception to the next (steady when the middle half of the receptions lies
within 10 ms) and the goal: a median of at most one device period
(OutFactor x 40 ms), steady. It exits non-zero when a goal is missed. It also
prints, for information, when the device played those samples (the write
time plus what the device still held ahead of them).
"""
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOUD = 1000  # a sample this loud is sound, not silence
# The same from one reception to the next: the middle half of the receptions
# lies within this many milliseconds.
STEADY_MS = 10
SETTINGS = [(8000, 2), (8000, 1), (48000, 2), (48000, 1)]


def read_recording(path):
    """Streams of the paced device: each a dict of rate, start, writes, samples."""
    streams = []
    cur = None
    with open(path, "rb") as f:
        data = f.read()
    i = 0
    while i + 32 <= len(data):
        tag, frames, ns, pos, rate, channels = struct.unpack_from("<4sIqqII", data, i)
        i += 32
        channels = channels or 1
        size = frames * channels * 2 if tag == b"WRIT" else 0
        if tag == b"PREP":
            cur = {"rate": rate, "start_ns": None, "start_pos": 0, "writes": []}
            streams.append(cur)
        elif cur is not None and tag == b"STRT":
            cur["start_ns"], cur["start_pos"] = ns, pos
        elif cur is not None and tag == b"WRIT":
            samples = struct.unpack_from("<%dh" % (frames * channels), data, i)[::channels]
            cur["writes"].append((ns, pos, samples))
        i += size
    return streams


def first_loud_after(streams, after_ns):
    """(write ns, play ns) of the first loud sample written at or after after_ns."""
    for s in streams:
        for ns, pos, samples in s["writes"]:
            if ns < after_ns:
                continue
            for k, v in enumerate(samples):
                if abs(v) >= LOUD:
                    play = None
                    if s["start_ns"] is not None:
                        play = max(ns, s["start_ns"] + (pos + k - s["start_pos"]) * 10**9 // s["rate"])
                    return ns, play
    return None


def script(voice, receptions):
    steps = [
        {"op": "login", "version": "2014004",
         "tags": [["SV", "2014004"], ["AL", "OK"], ["SEF", "15"], ["NT", "Main"], ["ID", "17"]]},
        {"op": "expect", "match": "RX0", "timeout": 60},
        {"op": "networks", "names": ["Main"]},
        {"op": "clients3", "clients": [
            {"status": "80", "fields": [["8", "17"], ["2", "BENCH1, Bench"]]},
            {"status": "80", "fields": [["8", "42"], ["2", "R1ABC, Ivan"]]}]},
        {"op": "sleep", "ms": 1500},
    ]
    for i in range(receptions):
        # Another point of the capture period each time (steps of 13 ms).
        steps.append({"op": "sleep", "ms": 2000 + (i * 13) % 80})
        steps.append({"op": "sound", "packets": 5, "index": 2, "file": voice, "gap_ms": 200, "stamp": True})
        steps.append({"op": "keepalive"})
    for _ in range(5):
        steps += [{"op": "sleep", "ms": 1000}, {"op": "keepalive"}]
    return {"probe": [], "connections": [steps]}


def wait_for(path, text, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def measure(ovicon, module, rate, factor, receptions, work):
    import json
    voice = os.path.join(work, "voice.wav")
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", voice,
                    "synth", "1", "sine", "800", "vol", "0.5"], check=True)
    home = os.path.join(work, "home")
    os.makedirs(home)
    rec = os.path.join(work, "paced.rec")
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write('pcm_type.qevpaced {\n  lib "%s"\n}\n' % module)
        f.write('pcm.qevbenchpaced {\n  type qevpaced\n  record "%s"\n}\n' % rec)
    server_log = os.path.join(work, "server.rec")
    server_out = os.path.join(work, "server.out")
    with open(server_out, "w") as out:
        server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/support/qev_multi_server.py"),
                                   "--json", json.dumps(script(voice, receptions)), "--record", server_log],
                                  stdout=out)
    client = None
    try:
        if not wait_for(server_out, "PORT ", 20):
            raise RuntimeError("the scripted server did not start")
        port = open(server_out).read().split("PORT ")[1].split()[0]
        cfg = os.path.join(work, "bench.cfg")
        with open(cfg, "w") as f:
            f.write("[Auth]\nCallsign=BENCH1\nOperatorName=Bench\nEMailAddress=bench@example.org\n"
                    "City=Oslo\nCountry=Norway\nPassword=bench\nClientType=PC\n"
                    "[Server]\nServerAddress=127.0.0.1\nServerPort=%s\n"
                    "[Manager]\nDynamicPasswordMode=NO\n"
                    "[Audio]\nInDevice=ALSA:qevbenchpaced\nOutDevice=ALSA:qevbenchpaced\n"
                    "InSampleRate=%d\nOutSampleRate=%d\nOutFactor=%d\n"
                    "[System]\nWriteDir=%s\nLogFile=%s\nCharsetName=UTF-8\n"
                    % (port, rate, rate, factor, work, os.path.join(work, "ovicon.log")))
        env = dict(os.environ, HOME=home, JACK_NO_START_SERVER="1")
        client = subprocess.Popen([ovicon, "run", cfg], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        done = wait_for(server_log, "DONE", 60 + receptions * 4)
        if not done:
            raise RuntimeError("the scripted server did not finish")
    finally:
        if client:
            client.send_signal(2)
            try:
                client.wait(20)
            except subprocess.TimeoutExpired:
                client.kill()
        server.terminate()
        server.wait()
    arrivals = []
    with open(server_log) as f:
        for line in f:
            w = line.split()
            if len(w) == 3 and w[0] == "SENT" and w[2] == "0":
                arrivals.append(int(w[1]))
    streams = read_recording(rec)
    written, played = [], []
    for a in arrivals:
        r = first_loud_after(streams, a)
        if r is None:
            continue
        written.append((r[0] - a) / 1e6)
        if r[1] is not None:
            played.append((r[1] - a) / 1e6)
    return arrivals, written, played


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    ovicon, module = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    receptions = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    missed = 0
    for rate, factor in SETTINGS:
        work = tempfile.mkdtemp(prefix="rx-latency.")
        try:
            arrivals, written, played = measure(ovicon, module, rate, factor, receptions, work)
        finally:
            if not os.environ.get("QEV_BENCH_KEEP"):
                shutil.rmtree(work, ignore_errors=True)
        goal = 40 * factor
        name = "received audio latency, %d Hz, OutFactor %d" % (rate, factor)
        if len(written) < len(arrivals) or not written:
            print("%s: %d of %d receptions reached the device; goal: median <= %d ms  MISSED"
                  % (name, len(written), len(arrivals), goal))
            missed += 1
            continue
        median = statistics.median(written)
        q = statistics.quantiles(written, n=4) if len(written) > 1 else [median] * 3
        iqr = q[2] - q[0]
        steady = iqr <= STEADY_MS
        verdict = "met" if median <= goal and steady else (
            "MISSED by %.1f ms" % (median - goal) if median > goal else "MISSED: not steady")
        missed += verdict != "met"
        print("%s: median %.1f ms (min %.1f, max %.1f over %d receptions; middle half within %.1f ms: %s); "
              "goal: median <= %d ms (one device period), the same reception after reception  %s"
              % (name, median, min(written), max(written), len(written), iqr,
                 "steady" if steady else "varies", goal, verdict))
        if played:
            print("  played by the device: median %.1f ms after arrival (min %.1f, max %.1f)"
                  % (statistics.median(played), min(played), max(played)))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
