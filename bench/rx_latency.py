#!/usr/bin/env python3
"""Received-audio latency and gaps of `Ovicon run` on the paced test sound device.

Usage: rx_latency.py OVICON PACED_MODULE [RECEPTIONS]

For each setting (OutFactor 1 and 2 at 8000 and 48000 Hz, a steady stream,
and 0-40 ms of jitter at some of them) the scripted QEV server of
tests/support sends RECEPTIONS transmissions (default 8) of two seconds each,
in messages of 5 blocks (200 ms) on the server's clock, a little over two
seconds apart and each at another point of the client's periods. With jitter
every message but the first leaves the server a pseudo-random 0-40 ms after
its due time, as a network would deliver it. The client plays them on the
paced device (tests/support/paced_pcm.c, PACED_MODULE), which records every
write with its time and its place in the stream, so the time each sample is
played is known; its capture runs on the same kind of device.

Every message of every reception is measured: from the moment the server was
due to send it to the moment the device played its first sample (what a
listener hears). The played sound of a reception is followed from its first
loud sample; a run of 5 ms or more of silence inside it is a gap, and the
sound after a gap is counted on from where it stopped, so a gap delays the
messages after it. Per setting the script prints a line beginning "BENCH"
with the median and the maximum of the per-message latency and the number
and length of the gaps, with the goals: no gap, and a median of at most
140 ms (OutFactor 2) or 100 ms (OutFactor 1) on a steady stream, 180 / 140 ms
with jitter. It exits non-zero when a goal is missed.
"""
import bisect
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
QUIET = 100  # a run of samples this quiet is silence
GAP_MS = 5  # the shortest silence inside a reception that counts as a gap
MESSAGES = 10  # messages of 5 blocks per reception
# (rate, OutFactor, jitter ms): the goal is the median per message, in ms.
SETTINGS = [(8000, 2, 0), (8000, 1, 0), (48000, 2, 0), (48000, 1, 0), (8000, 2, 40), (8000, 1, 40),
            (48000, 2, 40)]
if os.environ.get("QEV_RXLAT_SETTINGS"):  # e.g. "8000:2:0,48000:1:40"
    SETTINGS = [tuple(int(x) for x in s.split(":")) for s in os.environ["QEV_RXLAT_SETTINGS"].split(",")]
GOALS = {(2, False): 140, (1, False): 100, (2, True): 180, (1, True): 140}


class Played:
    """Every sample the device played, in order, with the time it was played."""

    def __init__(self, path):
        self.values = []
        self.segs = []  # (index of its first sample, stream start ns, start pos, rate, pos, write ns)
        with open(path, "rb") as f:
            data = f.read()
        i = 0
        start_ns, start_pos, rate = None, 0, 8000
        while i + 32 <= len(data):
            tag, frames, ns, pos, r, channels = struct.unpack_from("<4sIqqII", data, i)
            i += 32
            channels = channels or 1
            size = frames * channels * 2 if tag == b"WRIT" else 0
            if tag == b"PREP":
                start_ns, start_pos, rate = None, 0, r
            elif tag == b"STRT":
                start_ns, start_pos = ns, pos
            elif tag == b"WRIT":
                self.segs.append((len(self.values), start_ns, start_pos, rate, pos, ns))
                self.values.extend(struct.unpack_from("<%dh" % (frames * channels), data, i)[::channels])
            i += size
        self.firsts = [s[0] for s in self.segs]

    def seg(self, idx):
        return self.segs[bisect.bisect_right(self.firsts, idx) - 1]

    def write_ns(self, idx):
        return self.seg(idx)[5]

    def play_ns(self, idx):
        first, start_ns, start_pos, rate, pos, ns = self.seg(idx)
        if start_ns is None:
            return ns
        return max(ns, start_ns + (pos + idx - first - start_pos) * 10**9 // rate)

    def first_loud(self, after_ns, frm):
        """The first loud sample written at or after after_ns, from index frm."""
        k = bisect.bisect_right(self.firsts, frm) - 1
        for j in range(max(k, 0), len(self.segs)):
            first = self.segs[j][0]
            end = self.segs[j + 1][0] if j + 1 < len(self.segs) else len(self.values)
            if self.segs[j][5] < after_ns:
                continue
            for i in range(max(first, frm), end):
                if abs(self.values[i]) >= LOUD:
                    return i
        return None


def follow(played, first, rate, messages):
    """Latency reference points of one reception: (index of each message's
    first sample, gaps as sample counts), following the sound from first."""
    per = 5 * 320 * rate // 8000
    min_gap = GAP_MS * rate // 1000
    v = played.values
    starts, gaps = [], []
    count, i = 0, first
    # The decoder's onset makes the first loud sample come a few samples in:
    # the last of them are not followed into the silence after the sound.
    end = messages * per - GAP_MS * rate // 1000
    while count < end and i < len(v):
        if abs(v[i]) < QUIET:
            j = i
            while j < len(v) and abs(v[j]) < QUIET:
                j += 1
            if j - i >= min_gap:
                if j < len(v):
                    gaps.append(j - i)
                i = j
                continue
        if count % per == 0:
            starts.append(i)
        count += 1
        i += 1
    return starts, gaps, i

def script(voice, receptions, jitter):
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
        steps.append({"op": "sound", "packets": MESSAGES, "index": 2, "file": voice, "gap_ms": 200, "stamp": True,
                      "jitter_ms": jitter, "seed": i})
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


def measure(ovicon, module, rate, factor, jitter, receptions, work):
    import json
    voice = os.path.join(work, "voice.wav")
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", voice,
                    "synth", "2", "sine", "800", "vol", "0.5"], check=True)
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
                                   "--json", json.dumps(script(voice, receptions, jitter)), "--record", server_log],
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
        done = wait_for(server_log, "DONE", 60 + receptions * 6)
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
    # Each message's reference: when it was due (jitter) or sent (steady).
    receptions_refs = []
    with open(server_log) as f:
        for line in f:
            w = line.split()
            if len(w) == 3 and w[0] in ("SENT", "DUE"):
                kind, ns, p = w[0].lower(), int(w[1]), int(w[2])
                if p == 0 and (not receptions_refs or kind in receptions_refs[-1]):
                    receptions_refs.append({})
                receptions_refs[-1].setdefault(kind, {})[p] = ns
    played = Played(rec)
    latencies, gaps, reached = [], [], 0
    frm = 0
    for r in receptions_refs:
        refs = r.get("due") or r.get("sent")
        first = played.first_loud(r["sent"][0], frm)
        if first is None:
            continue
        reached += 1
        starts, g, frm = follow(played, first, rate, MESSAGES)
        gaps += [n * 1000.0 / rate for n in g]
        for p, idx in enumerate(starts):
            if p in refs:
                latencies.append((played.play_ns(idx) - refs[p]) / 1e6)
    return len(receptions_refs), reached, latencies, gaps


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    ovicon, module = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    receptions = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    missed = 0
    for rate, factor, jitter in SETTINGS:
        work = tempfile.mkdtemp(prefix="rx-latency.")
        try:
            sent, reached, lat, gaps = measure(ovicon, module, rate, factor, jitter, receptions, work)
        finally:
            if not os.environ.get("QEV_BENCH_KEEP"):
                shutil.rmtree(work, ignore_errors=True)
        goal = GOALS[(factor, jitter > 0)]
        name = "BENCH received audio, %d Hz, OutFactor %d, %s" % (
            rate, factor, "0-%d ms jitter" % jitter if jitter else "steady")
        if reached < sent or not lat:
            print("%s: %d of %d receptions reached the device; goal: median <= %d ms, no gap  MISSED"
                  % (name, reached, sent, goal))
            missed += 1
            continue
        median = statistics.median(lat)
        ok = median <= goal and not gaps
        verdict = "met" if ok else "MISSED (%s)" % ", ".join(
            ([("median %.1f ms over" % (median - goal))] if median > goal else []) + (["gaps"] if gaps else []))
        missed += not ok
        print("%s: send -> played per message: median %.1f ms, max %.1f ms over %d messages of %d receptions; "
              "gaps: %d (%s); goal: median <= %d ms, no gap  %s"
              % (name, median, max(lat), len(lat), reached, len(gaps),
                 "%.0f ms in all, longest %.0f ms" % (sum(gaps), max(gaps)) if gaps else "none", goal, verdict))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
