#!/usr/bin/env python3
"""Received-audio latency and gaps of `Ovicon run` on the paced test sound device,
and what a sound device without a clock sends.

Usage: rx_latency.py OVICON PACED_MODULE [RECEPTIONS]

The scripted QEV server of tests/support sends transmissions in messages of
5 blocks (200 ms) on its own clock; the client plays them on the paced device
(tests/support/paced_pcm.c, PACED_MODULE), which records every write with its
time and its place in the stream, so the time each sample is played is known.

Every message of every reception is measured: from the moment the server was
due to send it to the moment the device played its first sample (what a
listener hears). The played sound is followed from a reception's first loud
sample; a run of 5 ms or more of silence inside a reception is a gap, and the
sound after a gap is counted on from where it stopped, so a gap delays the
messages after it. An underrun inside a reception (the device ran dry and
started again) is counted apart: it leaves no silence in what was written. Each line beginning "BENCH" gives the median and maximum
per message, per reception where the goal is per reception, the gaps and the
device's underruns, with the goals (lead: 140 ms at OutFactor 2, 100 ms at
OutFactor 1):

  spaced       RECEPTIONS (default 8) transmissions of two seconds, a little
               over two seconds apart, steady or 0-40 ms late (jitter): no
               gap; median at most the lead (180 / 140 ms with jitter)
  back-to-back 8 transmissions, each right after the one before (the server
               marks the end of each): every reception's median at most the
               lead, no gap
  alternating  8 transmissions of two speakers taking over from each other at
               once: the same goals
  roger        6 transmissions, each starting while the roger sound of the one
               before plays (a 2 s roger): the same goals
  stall        4 transmissions a second apart, the second held by the network
               for 300 ms after its fourth message and then delivered at once:
               one gap, in that reception, no longer than the stall and 60 ms;
               the others at the lead, the one right after it one block more
               (the margin a late message adds for the next reception)
  loaded       spaced steady transmissions with the client run as `nobody`
               (no real-time priority, nice 0) while 8 busy loops take every
               core: no gap and no underrun, medians at most 1.5 times the lead
  null TX      three carriers (3.2, 3.3 and 2 s, raised and dropped through
               the command channel) on ALSA's null device, which keeps no
               time: at most the carrier's length in packets of 200 ms plus
               two, and none later than a second after the carrier dropped

QEV_RXLAT_ONLY=name,name... runs only those (spaced, back-to-back,
alternating, roger, stall, loaded, nulltx); QEV_RXLAT_SETTINGS=rate:factor:
jitter,... the spaced settings; QEV_RXLAT_MESSAGES the messages of a
reception (default 10); QEV_RXLAT_LOAD=n runs n busy loops beside every
setting. With QEV_RT_WAKE set to the built bench/floor/rt_wake, a thread that
only sleeps 40 ms at a time (at real-time priority where allowed) runs beside
the spaced and the loaded settings, and a line says how late its wakes came:
on a virtual machine whose host is busy a wake can come tens of milliseconds
late, which no program can help, and an underrun then says as much about the
machine as about the client. Exits non-zero when a goal is missed.
"""
import bisect
import json
import os
import shutil
import signal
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
MESSAGES = int(os.environ.get("QEV_RXLAT_MESSAGES", "10"))  # messages of 5 blocks per reception
LEAD = {2: 140, 1: 100}
# (rate, OutFactor, jitter ms): the goal is the median per message, in ms.
SPACED = [(8000, 2, 0), (8000, 1, 0), (48000, 2, 0), (48000, 1, 0), (8000, 2, 40), (8000, 1, 40), (48000, 2, 40)]
if os.environ.get("QEV_RXLAT_SETTINGS"):  # e.g. "8000:2:0,48000:1:40"
    SPACED = [tuple(int(x) for x in s.split(":")) for s in os.environ["QEV_RXLAT_SETTINGS"].split(",")]
SPACED_GOALS = {(2, False): 140, (1, False): 100, (2, True): 180, (1, True): 140}
NOBODY = 65534


class Played:
    """Every sample the device played, in order, with the time it was played."""

    def __init__(self, path):
        self.values = []
        self.segs = []  # (first index, stream start ns, start pos, rate, pos, write ns, stream)
        self.xruns = []  # (stream, position played when the device ran dry)
        with open(path, "rb") as f:
            data = f.read()
        i = 0
        start_ns, start_pos, rate, stream = None, 0, 8000, -1
        while i + 32 <= len(data):
            tag, frames, ns, pos, r, channels = struct.unpack_from("<4sIqqII", data, i)
            i += 32
            channels = channels or 1
            size = frames * channels * 2 if tag == b"WRIT" else 0
            if tag == b"PREP":
                start_ns, start_pos, rate, stream = None, 0, r, stream + 1
            elif tag == b"STRT":
                start_ns, start_pos = ns, pos
            elif tag == b"XRUN":
                self.xruns.append((stream, pos))
            elif tag == b"WRIT":
                self.segs.append((len(self.values), start_ns, start_pos, rate, pos, ns, stream))
                self.values.extend(struct.unpack_from("<%dh" % (frames * channels), data, i)[::channels])
            i += size
        self.firsts = [s[0] for s in self.segs]

    def underrun_indexes(self):
        """Where each underrun came: the index of the last sample played before it."""
        out = []
        for stream, pos in self.xruns:
            best = None
            for first, _, _, _, p, _, st in self.segs:
                if st == stream and p <= pos - 1:
                    best = first + (pos - 1 - p)
            if best is not None:
                out.append(best)
        return out

    def seg(self, idx):
        return self.segs[bisect.bisect_right(self.firsts, idx) - 1]

    def play_ns(self, idx):
        first, start_ns, start_pos, rate, pos, ns, _ = self.seg(idx)
        if start_ns is None:
            return ns
        return max(ns, start_ns + (pos + idx - first - start_pos) * 10**9 // rate)

    def first_loud(self, after_ns, frm, new_stream=False):
        """The first loud sample written at or after after_ns, from index frm;
        with new_stream, only in a stream whose first write came after after_ns."""
        k = bisect.bisect_right(self.firsts, frm) - 1
        streams_before = set()
        for j in range(max(k, 0), len(self.segs)):
            first = self.segs[j][0]
            end = self.segs[j + 1][0] if j + 1 < len(self.segs) else len(self.values)
            if self.segs[j][5] < after_ns:
                streams_before.add(self.segs[j][6])
                continue
            if new_stream and self.segs[j][6] in streams_before:
                continue
            for i in range(max(first, frm), end):
                if abs(self.values[i]) >= LOUD:
                    return i
        return None


def follow(played, first, rate, receptions, messages):
    """Latency reference points of receptions played one after the other from
    first: the index of each message's first sample per reception, and the
    gaps inside receptions (as sample counts). Silence where a reception
    starts is its lead, not a gap."""
    per = 5 * 320 * rate // 8000
    whole = messages * per
    min_gap = GAP_MS * rate // 1000
    snap = 10 * rate // 1000  # the decoder's onset and the converter blur a reception's edges
    v = played.values
    starts = [[] for _ in range(receptions)]
    gaps = [[] for _ in range(receptions)]
    count, i = 0, first
    # The decoder's onset makes the first loud sample come a few samples in:
    # the last of them are not followed into the silence after the sound.
    end = receptions * whole - GAP_MS * rate // 1000
    while count < end and i < len(v):
        # Silence the engine wrote, of any length, is never counted as sound:
        # the sine is quiet for one sample at most where it crosses zero. Where
        # a reception starts the count is set to its start again, so that the
        # decoder's quiet onset cannot add up from one reception to the next.
        if abs(v[i]) < QUIET and i + 2 < len(v) and abs(v[i + 1]) < QUIET and abs(v[i + 2]) < QUIET:
            j = i
            while j < len(v) and abs(v[j]) < QUIET:
                j += 1
            into = count % whole
            if count and (into <= snap or into >= whole - snap):
                count = (count + snap) // whole * whole
            elif j - i >= min_gap and j < len(v):
                gaps[min(count // whole, receptions - 1)].append(j - i)
            i = j
            continue
        if abs(v[i]) < QUIET:
            j = i
            while j < len(v) and abs(v[j]) < QUIET:
                j += 1
            if j - i >= min_gap:
                into = count % whole
                if count and (into <= snap or into >= whole - snap):
                    count = (count + snap) // whole * whole
                elif j < len(v):
                    gaps[min(count // whole, receptions - 1)].append(j - i)
                i = j
                continue
        # Each message's start once (the count may be set back to a
        # reception's start a few samples on).
        if count % per == 0 and count // whole < receptions and len(starts[count // whole]) == count % whole // per:
            starts[count // whole].append(i)
        count += 1
        i += 1
    return starts, gaps, i


def inside(underruns, ranges):
    """The underruns that came inside a reception's sound (not after its end)."""
    return [u for u in underruns if any(a <= u < b - 1 for a, b in ranges)]


def logged_in():
    """The server's steps up to a client list of the client (17) and two speakers (indexes 2 and 3)."""
    return [
        {"op": "login", "version": "2014004",
         "tags": [["SV", "2014004"], ["AL", "OK"], ["SEF", "15"], ["NT", "Main"], ["ID", "17"]]},
        {"op": "expect", "match": "RX0", "timeout": 60},
        {"op": "networks", "names": ["Main"]},
        {"op": "clients3", "clients": [
            {"status": "80", "fields": [["8", "17"], ["2", "BENCH1, Bench"]]},
            {"status": "80", "fields": [["8", "42"], ["2", "R1ABC, Ivan"]]},
            {"status": "80", "fields": [["8", "43"], ["2", "R2XYZ, Olga"]]}]},
    ]


def script(voice, receptions, kind, jitter):
    steps = logged_in() + [{"op": "sleep", "ms": 1500}]
    for i in range(receptions):
        sound = {"op": "sound", "packets": MESSAGES, "index": 2, "file": voice, "gap_ms": 200, "stamp": True,
                 "jitter_ms": jitter, "seed": i}
        if kind == "spaced":
            # Another point of the capture period each time (steps of 13 ms).
            steps.append({"op": "sleep", "ms": 2000 + (i * 13) % 80})
        elif kind == "roger":
            steps.append({"op": "sleep", "ms": 900 if i else 2000})
        elif kind == "stall":
            steps.append({"op": "sleep", "ms": 1000 if i else 2000})
            if i == 1:
                sound.update({"stall_ms": 300, "stall_at": 4})
        elif i:
            # Right after the one before: its last message lasts 200 ms.
            steps.append({"op": "sleep", "ms": 200})
        if kind == "alternating":
            sound["index"] = 2 + i % 2
        steps.append(sound)
        if kind != "alternating" or i == receptions - 1:
            steps.append({"op": "keepalive"})
    for _ in range(8):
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


class Session:
    """The scripted server and an `Ovicon run` connected to it, in a work directory."""

    def __init__(self, ovicon, work, steps, audio, extra="", as_nobody=False):
        self.work = work
        self.server_log = os.path.join(work, "server.rec")
        self.client = None
        self.cfg = os.path.join(work, "bench.cfg")
        out = os.path.join(work, "server.out")
        with open(out, "w") as f:
            self.server = subprocess.Popen(
                [sys.executable, os.path.join(ROOT, "tests/support/qev_multi_server.py"), "--json",
                 json.dumps(steps), "--record", self.server_log], stdout=f)
        if not wait_for(out, "PORT ", 20):
            self.close()
            raise RuntimeError("the scripted server did not start")
        port = open(out).read().split("PORT ")[1].split()[0]
        with open(self.cfg, "w") as f:
            f.write("[Auth]\nCallsign=BENCH1\nOperatorName=Bench\nEMailAddress=bench@example.org\n"
                    "City=Oslo\nCountry=Norway\nPassword=bench\nClientType=PC\n"
                    "[Server]\nServerAddress=127.0.0.1\nServerPort=%s\n"
                    "[Manager]\nDynamicPasswordMode=NO\n"
                    "[Audio]\n%s\n"
                    "[System]\nWriteDir=%s\nLogFile=%s\nCharsetName=UTF-8\n%s"
                    % (port, audio, work, self.log(), extra))
        env = dict(os.environ, HOME=os.path.join(work, "home"), JACK_NO_START_SERVER="1")
        pre = None
        if as_nobody and os.geteuid() == 0:
            # The work directory becomes nobody's own: the client trusts no
            # configuration or log in a folder that others can write to.
            for d, _, files in os.walk(work):
                os.chown(d, NOBODY, NOBODY)
                os.chmod(d, 0o755)
                for name in files:
                    os.chown(os.path.join(d, name), NOBODY, NOBODY)
                    os.chmod(os.path.join(d, name), 0o600)

            def pre():
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
        self.client = subprocess.Popen([ovicon, "run", self.cfg], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, preexec_fn=pre)

    def log(self):
        return os.path.join(self.work, "ovicon.log")

    def server_lines(self):
        try:
            with open(self.server_log, errors="replace") as f:
                return f.read().split("\n")
        except OSError:
            return []

    def close(self):
        if self.client:
            self.client.send_signal(signal.SIGINT)
            try:
                self.client.wait(20)
            except subprocess.TimeoutExpired:
                self.client.kill()
                self.client.wait()
        self.server.terminate()
        self.server.wait()


def paced_home(work, module):
    home = os.path.join(work, "home")
    os.makedirs(home)
    rec = os.path.join(work, "paced.rec")
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write('pcm_type.qevpaced {\n  lib "%s"\n}\n' % module)
        f.write('pcm.qevbenchpaced {\n  type qevpaced\n  record "%s"\n}\n' % rec)
        f.write('pcm.qevbenchnull {\n  type null\n}\n')
    return rec


def receive(ovicon, module, rate, factor, jitter, receptions, kind, work, as_nobody=False):
    voice = os.path.join(work, "voice.wav")
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", voice,
                    "synth", "2", "sine", "800", "vol", "0.5"], check=True)
    rec = paced_home(work, module)
    extra = ""
    if kind == "roger":
        roger = os.path.join(work, "roger.wav")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", roger, "synth", "2", "sine", "600",
                        "vol", "0.5"], check=True)
        extra = "[Sounds]\nSoundRoger=%s\nEnableRoger=yes\n" % roger
    audio = ("InDevice=ALSA:qevbenchpaced\nOutDevice=ALSA:qevbenchpaced\nInSampleRate=%d\nOutSampleRate=%d\n"
             "OutFactor=%d" % (rate, rate, factor))
    session = Session(ovicon, work, script(voice, receptions, kind, jitter), audio, extra, as_nobody)
    try:
        if not wait_for(session.server_log, "DONE", 60 + receptions * (4 + MESSAGES // 5)):
            raise RuntimeError("the scripted server did not finish")
    finally:
        session.close()
    # Each message's reference: when it was due (with a due time) or sent.
    refs = []
    for line in session.server_lines():
        w = line.split()
        if len(w) == 3 and w[0] in ("SENT", "DUE"):
            what, ns, p = w[0].lower(), int(w[1]), int(w[2])
            if p == 0 and (not refs or what in refs[-1]):
                refs.append({})
            refs[-1].setdefault(what, {})[p] = ns
    played = Played(rec)
    ranges = []  # each reception's sound: its first index and the one after its end
    per_reception = []  # per reception: latencies, gap lengths in ms
    if kind in ("back-to-back", "alternating"):
        first = played.first_loud(refs[0]["sent"][0], 0) if refs else None
        if first is not None:
            starts, gaps, last = follow(played, first, rate, len(refs), MESSAGES)
            ranges.append((first, last))
            for r, ref in enumerate(refs):
                due = ref.get("due") or ref.get("sent")
                lat = [(played.play_ns(idx) - due[p]) / 1e6 for p, idx in enumerate(starts[r]) if p in due]
                per_reception.append([lat, [n * 1000.0 / rate for n in gaps[r]]])
    else:
        frm = 0
        for ref in refs:
            due = ref.get("due") or ref.get("sent")
            first = played.first_loud(ref["sent"][0], frm, new_stream=kind == "roger")
            if first is None:
                per_reception.append(None)
                continue
            starts, gaps, frm = follow(played, first, rate, 1, MESSAGES)
            ranges.append((first, frm))
            lat = [(played.play_ns(idx) - due[p]) / 1e6 for p, idx in enumerate(starts[0]) if p in due]
            per_reception.append([lat, [n * 1000.0 / rate for n in gaps[0]]])
    said = None
    if as_nobody:
        try:
            said = open(session.log(), errors="replace").read().count("real-time priority refused")
        except OSError:
            said = 0
    underruns = played.underrun_indexes()
    late = sum(1 for ref in refs if "due" in ref for p, ns in ref["sent"].items()
               if p in ref["due"] and ns - ref["due"][p] > (jitter + 20) * 1000000)
    for r in per_reception:
        if r:
            r.append(late)
            break
    return len(refs), per_reception, (len(inside(underruns, ranges)), len(underruns)), said


def busy_loops(n):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def stop_all(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def describe(name, sent, per, underruns, goal, per_goal, extra_goal=""):
    """One BENCH line; True when the goal is met. goal: ms, or a list of ms per reception."""
    reached = [r for r in per if r]
    lat = [x for r in reached for x in r[0]]
    gaps = [g for r in reached for g in r[1]]
    goals = goal if isinstance(goal, list) else [goal] * len(per)
    goal_text = "goal: %s <= %s ms, no gap, no underrun inside%s" % (
        "every reception's median" if per_goal else "median", "/".join(str(g) for g in goals)
        if per_goal and len(set(goals)) > 1 else goals[0], extra_goal)
    if len(reached) < sent or not lat:
        print("BENCH %s: %d of %d receptions reached the device; %s  MISSED" % (name, len(reached), sent, goal_text))
        return False
    median = statistics.median(lat)
    medians = [statistics.median(r[0]) for r in per if r and r[0]]
    if per_goal:
        over = max(m - g for m, g, r in zip(medians, [g for g, r in zip(goals, per) if r and r[0]], reached))
    else:
        over = median - goals[0]
    inner, total = underruns
    late = sum(r[2] for r in reached if len(r) > 2)
    ok = over <= 0 and not gaps and not inner
    why = ([("median %.1f ms over" % over)] if over > 0 else []) + (["gaps"] if gaps else []) + \
          (["underruns"] if inner else [])
    print("BENCH %s: send -> played per message: median %.1f ms, max %.1f ms over %d messages of %d receptions%s; "
          "gaps: %d (%s); underruns inside receptions: %d (%d in all); the server sent %d messages more than "
          "20 ms after their time; %s  %s"
          % (name, median, max(lat), len(lat), len(reached),
             ("; per reception %s ms" % ", ".join("%.0f" % m for m in medians)) if per_goal else "",
             len(gaps), "%.0f ms in all, longest %.0f ms" % (sum(gaps), max(gaps)) if gaps else "none",
             inner, total, late, goal_text, "met" if ok else "MISSED (%s)" % ", ".join(why)))
    return ok


def run_receptions(ovicon, module, rate, factor, jitter, receptions, kind, as_nobody=False):
    work = tempfile.mkdtemp(prefix="rx-latency.")
    try:
        return receive(ovicon, module, rate, factor, jitter, receptions, kind, work, as_nobody)
    finally:
        if not os.environ.get("QEV_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


class WakeFloor:
    """bench/floor/rt_wake beside a stretch of the benchmark, when QEV_RT_WAKE names it."""

    def __init__(self, what, seconds):
        self.what = what
        self.proc = None
        if os.environ.get("QEV_RT_WAKE"):
            self.proc = subprocess.Popen([os.environ["QEV_RT_WAKE"], "40", str(seconds)], stdout=subprocess.PIPE,
                                         text=True)

    def report(self):
        if not self.proc:
            return
        out = self.proc.communicate()[0].split()
        if len(out) == 7:
            print("      beside %s, a %s thread that only sleeps 40 ms at a time: %s wakes, median %s ms late, "
                  "99th percentile %s ms, latest %s ms; %s more than 20 ms late, %s more than 50 ms"
                  % (self.what, out[0], out[1], out[2], out[3], out[4], out[5], out[6]))


def spaced(ovicon, module, receptions):
    missed = 0
    floor = WakeFloor("the spaced settings", len(SPACED) * (receptions * 4 + 10))
    for rate, factor, jitter in SPACED:
        sent, per, xruns, _ = run_receptions(ovicon, module, rate, factor, jitter, receptions, "spaced")
        name = "received audio, %d Hz, OutFactor %d, %s" % (rate, factor,
                                                            "0-%d ms jitter" % jitter if jitter else "steady")
        missed += not describe(name, sent, per, xruns, SPACED_GOALS[(factor, jitter > 0)], False)
    floor.report()
    return missed


def in_turn(ovicon, module, kind, settings, receptions):
    missed = 0
    for rate, factor in settings:
        sent, per, xruns, _ = run_receptions(ovicon, module, rate, factor, 0, receptions, kind)
        name = "received audio, %s, %d Hz, OutFactor %d" % (kind, rate, factor)
        missed += not describe(name, sent, per, xruns, LEAD[factor], True)
    return missed


def stall(ovicon, module):
    missed = 0
    for rate, factor in ((8000, 2), (8000, 1)):
        sent, per, xruns, _ = run_receptions(ovicon, module, rate, factor, 0, 4, "stall")
        name = "received audio, 300 ms stall in the 2nd of 4, %d Hz, OutFactor %d" % (rate, factor)
        if len(per) < 2 or not per[1]:
            print("BENCH %s: the stalled reception did not reach the device  MISSED" % name)
            missed += 1
            continue
        stalled_gaps = per[1][1]
        others = [r for k, r in enumerate(per) if k != 1]
        ok_stall = len(stalled_gaps) == 1 and stalled_gaps[0] <= 360
        print("      the stalled reception: %d gap(s) (%s); its messages after the stall: median %.1f ms"
              % (len(stalled_gaps), ", ".join("%.0f ms" % g for g in stalled_gaps) or "none",
                 statistics.median(per[1][0][4:]) if len(per[1][0]) > 4 else float("nan")))
        # The reception after the late one has one block of margin more.
        goals = [LEAD[factor] + (40 if k == 2 else 0) for k in range(len(per)) if k != 1]
        ok = describe(name + ", the others", sent - 1, others, xruns, goals, True,
                      "; the stalled one: one gap of at most 360 ms")
        if not ok_stall:
            print("      MISSED: the stalled reception's gaps")
        missed += not (ok and ok_stall)
    return missed


def loaded(ovicon, module, receptions):
    missed = 0
    who = "nobody" if os.geteuid() == 0 else "the current user"
    loops = busy_loops(8)
    floor = WakeFloor("the loaded settings", 4 * (receptions * 4 + 10))
    try:
        for rate, factor in ((8000, 2), (48000, 2), (8000, 1), (48000, 1)):
            sent, per, xruns, said = run_receptions(ovicon, module, rate, factor, 0, receptions, "spaced", True)
            name = "received audio as %s under 8 busy loops, %d Hz, OutFactor %d, steady" % (who, rate, factor)
            missed += not describe(name, sent, per, xruns, LEAD[factor] * 3 // 2, False)
            print("      \"real-time priority refused\" in the log: %s time(s)" % said)
    finally:
        floor.report()
        stop_all(loops)
    return missed


def null_tx(ovicon, module):
    """Carriers on ALSA's null device, raised and dropped through the command channel."""
    work = tempfile.mkdtemp(prefix="null-tx.")
    carriers = [3.2, 3.3, 2.0]
    approve = []
    for _ in carriers:
        approve += [{"op": "expect", "match": "TX0", "timeout": 60}, {"op": "sleep", "ms": 300},
                    {"op": "own_index", "index": 1}, {"op": "expect", "match": "RX0", "timeout": 60}]
    steps = {"probe": [], "connections": [logged_in() + approve + [{"op": "sleep", "ms": 60000}]]}
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        command_port = s.getsockname()[1]
    paced_home(work, module)
    session = None
    ok = True
    try:
        session = Session(ovicon, work, steps, "InDevice=ALSA:qevbenchnull\nOutDevice=ALSA:qevbenchnull",
                          "[Radio]\nCOS=CTRL:CTRL\n[Command]\nCommandEnabled=yes\nCommandIPVersion=4\n"
                          "CommandPort=%d\n" % command_port)
        if not wait_for(session.log(), ": QEV protocol is initiated: ", 60):
            raise RuntimeError("not logged in")
        time.sleep(2)
        env = dict(os.environ, HOME=os.path.join(work, "home"))

        def remote(word):
            subprocess.run([ovicon, word, session.cfg], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=20)

        def packets():
            return sum(1 for l in session.server_lines() if l.startswith("S1 ") or l.startswith("S8 "))

        results = []
        for length in carriers:
            before = packets()
            remote("carrieron")
            t_on = time.monotonic()
            time.sleep(max(0.0, length - (time.monotonic() - t_on)))
            remote("carrieroff")
            lasted = time.monotonic() - t_on
            time.sleep(1.0)
            after_1s = packets()
            time.sleep(2.0)
            after_3s = packets()
            results.append((lasted, after_1s - before, after_3s - after_1s))
        for lasted, sent, late in results:
            limit = int(lasted / 0.2) + 2
            good = sent <= limit and late == 0
            ok = ok and good
            print("BENCH null device TX, 44100 Hz, factor 2: a carrier of %.2f s sent %d packets of 200 ms, %d more "
                  "between 1 and 3 s after it dropped; goal: at most %d, none after 1 s  %s"
                  % (lasted, sent, late, limit, "met" if good else "MISSED"))
    except Exception as e:  # noqa: BLE001 -- the line says what failed
        print("BENCH null device TX: %s  MISSED" % e)
        ok = False
    finally:
        if session:
            session.close()
        if not os.environ.get("QEV_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    ovicon, module = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    receptions = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    only = set(filter(None, os.environ.get("QEV_RXLAT_ONLY", "").split(",")))

    def wanted(name):
        return not only or name in only

    missed = 0
    extra_load = busy_loops(int(os.environ.get("QEV_RXLAT_LOAD", "0")))
    try:
        missed = run_all(ovicon, module, receptions, wanted)
    finally:
        stop_all(extra_load)
    return 1 if missed else 0


def run_all(ovicon, module, receptions, wanted):
    missed = 0
    if wanted("spaced"):
        missed += spaced(ovicon, module, receptions)
    if wanted("back-to-back"):
        missed += in_turn(ovicon, module, "back-to-back", ((8000, 2), (8000, 1), (48000, 2)), 8)
    if wanted("alternating"):
        missed += in_turn(ovicon, module, "alternating", ((8000, 2), (8000, 1)), 8)
    if wanted("roger"):
        missed += in_turn(ovicon, module, "roger", ((8000, 2), (8000, 1)), 6)
    if wanted("stall"):
        missed += stall(ovicon, module)
    if wanted("loaded"):
        missed += loaded(ovicon, module, receptions)
    if wanted("nulltx"):
        missed += null_tx(ovicon, module)
    return missed


if __name__ == "__main__":
    sys.exit(main())
