#!/usr/bin/env python3
"""The owner's command-channel requests while another local user floods the channel.

A running `Ovicon run` (no sound devices, no server to log in to) listens on its
command port. Processes of another user (`nobody`) connect to that port over and
over, each closing its connection at once, as fast as they can; the client
refuses every one of them. Meanwhile the owner asks its client for its process
id, one request after another: once over a plain connection (connect, request,
answer: the time the channel takes) and once as the console program does it
(`Ovicon dpid`, a process of its own: what a user waits). Printed: the flood's
connections a second, the run time the client's listener spent on each of
them, and the median and maximum time of each kind of request, before and
during the flood. Goals: every request answered; during the flood a
median of at most 250 ms and a maximum of at most 5 s for a plain request.

Running processes as another user needs root; without it nothing is measured.

Usage: listen_flood.py OVICON [SECONDS] [FLOODERS]   (default: 20 s, 8 processes)
Prints lines beginning "BENCH "; exits 1 when a goal is missed.
"""
import ctypes
import multiprocessing
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

GOAL_MEDIAN_MS = 250
GOAL_MAX_MS = 5000
NOBODY = 65534


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


FAILURES = {}


def failed(reason):
    FAILURES[reason] = FAILURES.get(reason, 0) + 1


def plain_request(port, timeout=60.0):
    """Milliseconds from the connect to the whole answer of "00X:00"; None when it failed."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"00X:00\r\n")
            data = b""
            while data.count(b"\r\n") < 2 and not data.startswith(b"-"):
                chunk = s.recv(64)
                if not chunk:
                    break
                data += chunk
            if not data.startswith(b"+1\r\n"):
                failed("plain: " + (data.split(b"\r\n")[0].decode(errors="replace") or "no answer"))
                return None
    except OSError as e:
        failed(f"plain: {e.strerror or e}")
        return None
    return (time.monotonic() - start) * 1000


def console_request(ovicon, cfg):
    """Milliseconds of `Ovicon dpid` from its start to its end; None when it failed."""
    start = time.monotonic()
    try:
        r = subprocess.run([ovicon, "-c", cfg, "dpid"], capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0 or not r.stdout.strip().isdigit():
        failed(f"Ovicon dpid: exit {r.returncode}: {r.stderr.decode(errors='replace').strip()}")
        return None
    return (time.monotonic() - start) * 1000


def flooder(port, stop, count):
    """Connects and closes at once until told to stop, as user nobody."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    libc = ctypes.CDLL(None)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: never outlive the benchmark
    n = 0
    while not stop.is_set():
        s = socket.socket()
        s.settimeout(1.0)
        try:
            s.connect(("127.0.0.1", port))
            n += 1
        except OSError:
            pass
        s.close()
        if n % 256 == 0:
            with count.get_lock():
                count.value += 256
            n = 0
    with count.get_lock():
        count.value += n


def thread_run_ns(pid):
    """Run time in nanoseconds of each thread of a process."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                times[tid] = int(f.read().split()[0])
        except OSError:
            pass
    return times


def figures(name, values):
    done = [v for v in values if v is not None]
    failed = len(values) - len(done)
    if not done:
        return f"{name}: all {failed} failed", failed, None, None
    med, top = statistics.median(done), max(done)
    return f"{name}: median {med:.0f} ms, max {top:.0f} ms, {failed} of {len(values)} failed", failed, med, top


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    ovicon = os.path.realpath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    processes = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    if os.geteuid() != 0:
        print("BENCH listen: not measured: running the flood as another user needs root")
        return 0
    work = tempfile.mkdtemp(prefix="listen-flood.")
    os.chmod(work, 0o755)
    port = free_port()
    cfg = os.path.join(work, "bench.cfg")
    with open(cfg, "w") as f:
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
ServerPort={free_port()}
[Manager]
DynamicPasswordMode=NO
[Audio]
InDevice=
OutDevice=
[Command]
CommandEnabled=yes
CommandPort={port}
CommandIPVersion=4
[System]
WriteDir={work}
LogFile={work}/ovicon.log
""")
    client = subprocess.Popen([ovicon, "run", cfg], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = multiprocessing.Event()
    count = multiprocessing.Value("Q", 0)
    floods = []
    status = 0
    try:
        deadline = time.monotonic() + 60
        while plain_request(port, 1.0) is None:
            if time.monotonic() > deadline or client.poll() is not None:
                print("BENCH listen: the client's channel did not answer within 60 s", file=sys.stderr)
                return 1
            time.sleep(0.2)
        FAILURES.clear()
        quiet_plain = [plain_request(port) for _ in range(20)]
        quiet_console = [console_request(ovicon, cfg) for _ in range(5)]

        floods = [multiprocessing.Process(target=flooder, args=(port, stop, count)) for _ in range(processes)]
        for p in floods:
            p.start()
        while count.value < 3000 and time.monotonic() < deadline + 60:
            time.sleep(0.05)
        flood_start, flood_count, run0 = time.monotonic(), count.value, thread_run_ns(client.pid)
        plain, console = [], []
        end = flood_start + seconds
        while time.monotonic() < end:
            plain.append(plain_request(port))
            if len(plain) % 5 == 0:
                console.append(console_request(ovicon, cfg))
        flooded = count.value - flood_count
        rate = flooded / (time.monotonic() - flood_start)
        run1 = thread_run_ns(client.pid)
        # The listener is the thread that the flood keeps busy.
        busiest = max(run1[t] - run0.get(t, 0) for t in run1)
        per_connection_us = busiest / 1000 / max(flooded, 1)
    finally:
        stop.set()
        for p in floods:
            p.join(10)
            if p.is_alive():
                p.kill()
        client.send_signal(signal.SIGTERM)
        try:
            client.wait(30)
        except subprocess.TimeoutExpired:
            client.kill()
        subprocess.run(["rm", "-rf", work])

    lines = [figures("quiet, plain", quiet_plain), figures("quiet, Ovicon dpid", quiet_console),
             figures("flood, plain", plain), figures("flood, Ovicon dpid", console)]
    print(f"BENCH listen: a flood of {processes} processes of another user, {rate:.0f} connections/s; "
          f"the client's listener ran {per_connection_us:.1f} us per refused connection")
    for text, _, _, _ in lines:
        print(f"BENCH listen: {text}")
    for reason, n in sorted(FAILURES.items()):
        print(f"BENCH listen: failed {n} times: {reason}")
    failed = sum(f for _, f, _, _ in lines)
    _, _, med, top = lines[2]
    ok = failed == 0 and med is not None and med <= GOAL_MEDIAN_MS and top <= GOAL_MAX_MS
    print(f"BENCH listen: goal: every request answered, during the flood a plain request's median at most "
          f"{GOAL_MEDIAN_MS} ms and maximum at most {GOAL_MAX_MS} ms: {'met' if ok else 'missed'}")
    if not ok:
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
