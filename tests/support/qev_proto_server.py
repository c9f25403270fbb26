#!/usr/bin/env python3
"""A scripted QEV server for protocol tests, standard library only.

Usage: qev_proto_server.py SCRIPT LOG

Listens on a free loopback port, prints "PORT <n>" on its first output line,
accepts one connection and runs the steps of SCRIPT (a JSON array) on it.
The server builds every marker and list itself, from the step's values, so
it shares nothing with the client's own parsers.

Everything the client sends is cut into records and appended to LOG, one
per line:
  L <hex>     a text line, without its CR LF
  S1 <hex>    a normal sound packet: the five GSM blocks after "TX1" CR LF
  S8 <hex>    a short sound packet: the one GSM block after "TX8" CR LF
  U           the unknown-command probe ("U" and 49 "N")
  EOF         the client closed the connection
The server adds "FAIL <why>" when an expectation is not met, and "DONE"
after the last step.

Steps (field "op"):
  login        version line then answer line: "version" (text) and "tags",
               a list of [tag, value] pairs (values are text, or "hex:..")
  send         raw bytes: "hex" or "text" (latin-1) or "utf8"
  marker       one marker byte "byte" (an integer), then optional "hex" data
  clients0     marker 3: two bytes, the count, tagged lines from "clients"
               (each a list of [tag, value] pairs)
  clients3     marker 0x83: binary lines from "clients" (each {"status":
               "80", "fields": [[code, text], ...]})
               Both take "generate": n more members after those (ids "g0",
               "g1", ..., names "Member 0", ...), and "gap_ms": the lines
               then leave one at a time, gap_ms apart (a slow list); with
               "stamp" the log gets "LINE <n>" once line n (from 0) is sent
  count        marker 0x82 with "count"
  delta        marker 0x84: "lines", each raw text or {"index": n, "cmd":
               "+"/"=", "client": {...}} or {"index": n, "cmd": "-",
               "count": k} or {"index": n, "cmd": "*", "status": "88"}
  list         "marker" byte, the count of "lines", then the lines (text,
               or "hex:..")
  networks     marker 5 with "names" ("utf8": true encodes UTF-8, else
               latin-1)
  message      marker 4 (or 0x85 with "utf8"): "sender", "lines", "flag"
  flood        "message" (as above) sent again and again, "burst" at a time
               (default 16), until a client line matching the regular
               expression "until" comes; logs "FLOODING" once the first
               burst is out and "FLOOD <n>" (messages sent) when the line
               came; "FAIL flood" after "timeout" s without it
  blast        the bytes "hex" (one unit, e.g. a marker and its data) sent
               again and again at full speed, "burst" units at a time
               (default 256), until "count" units are out, or a client line
               matching "until" came, or the file "until_file" exists, or
               "seconds" passed; logs "BLASTING" once the first burst is out
               and "BLAST <n>" (units sent) at the end, each with the time
  storm        join and leave pairs on the list of "size" members the client
               holds (as "clients3" with "generate" makes it): each pair a
               change marker inserting member "s<k>" at a random place and
               one erasing a random member, "burst" pairs at a time (default
               32, "seed" picks the places), stopping as "blast" does ("pairs"
               for "count"); logs "STORMING <ns>" and "STORM <pairs> <ns>",
               then "STORMLIST" and the ids of the list the storm left, in
               order ("?" for a member from before the storm)
               (blast: "BLASTING <ns>", "BLAST <n> <ns>"). Both take
               "sndbuf": the connection's send buffer from then on (bytes),
               so that little is in flight and the flood goes at the
               client's pace
  own_index    marker 1 with the 16-bit "index"
  sound        "packets" packets of marker 2 (or 0x81 with "short") for
               speaker "index", GSM blocks read from the WAV file "file"
               (65-byte blocks in its data chunk) from block "first";
               "gap_ms" between packets; with "stamp" the log gets
               "SENT <ns> <packet>" once each packet is sent (ns of
               CLOCK_MONOTONIC, packets counted from 0). With "jitter_ms"
               packet p is due p x gap_ms after the first, on the clock, and
               leaves a pseudo-random 0..jitter_ms later (as a network would
               delay it; "seed" picks the sequence, the first packet is on
               time); the log then also gets "DUE <ns> <packet>". With
               "stall_ms" as well (jitter_ms 0 for none), the packets from
               packet "stall_at" on leave no sooner than stall_ms after
               that packet's due time, as from a network that held them and
               then delivered them at once
  keepalive    marker 0
  Any step that sends with "stamp" true logs "SENT <ns> <op>" once sent.
  Any step that sends can send its bytes slowly, in pieces of "chunk" bytes:
               "gap_ms" between pieces (for clients0 and clients3 in place
               of their gap between lines), or with "gate" (a path prefix)
               piece n leaves only once the file gate + n exists (n from
               0), so the test decides when each piece goes; the log gets
               "PIECES <count> <bytes>" first and "PIECE <n>" once piece n
               is sent. With "silent_after" only that many pieces go and
               nothing more (a server gone silent in the middle of its data)
  clients0 and clients3 also take "id_bytes" and "name_bytes": each
               generated member's id (name) padded with "x" to that length
               (a member with a huge id or name)
  expect       wait up to "timeout" s for a client text line matching the
               regular expression "match" (latin-1); earlier records are
               passed over. With "beat_ms" the server sends the marker
               "beat_byte" (default 0x89, its keep-alive) every beat_ms
               while it waits
  when         as "expect", then logs "WHEN <ns> <line>": when the line came
               (CLOCK_MONOTONIC)
  expect_sound wait until "count" sound packets came after the cursor
  expect_unknown wait up to "timeout" s for the unknown-command probe
  sleep        "ms" milliseconds
  wait_file    wait up to "timeout" s until the file "path" exists
  expect_unknown, wait_file and wait_close take "beat_ms" (and
               "beat_byte") as expect does: the server keeps the link alive
               while it waits
  close        close the connection at once
  wait_close   wait up to "timeout" s for the client to close
  repeat       the steps of "steps", "count" times over, each text in them
               with "{n}" replaced by the round (0, 1, ...)
"""
import json
import os
import random
import re
import socket
import sys
import threading
import time


def hexlen(n):
    if n < 128:
        return "%02X" % n
    digits = "%X" % n
    if len(digits) % 2:
        digits = "0" + digits
    return "%02X" % (0x80 + len(digits) // 2) + digits


def field(code, data):
    return code.encode("latin-1") + hexlen(len(data)).encode("ascii") + data


def padded(text, n):
    return text + "x" * (n - len(text)) if n > len(text) else text


def send_in_pieces(conn, out, step, log):
    """The step's bytes in pieces of "chunk" bytes, each after "gap_ms" or
    once its gate file exists; False when a gate never opened."""
    size = step["chunk"]
    pieces = [out[i:i + size] for i in range(0, len(out), size)]
    log.write("PIECES %d %d\n" % (len(pieces), len(out)))
    log.flush()
    for n, piece in enumerate(pieces):
        if n >= step.get("silent_after", len(pieces)):
            break
        if "gate" in step:
            path = step["gate"] + str(n)
            deadline = time.monotonic() + step.get("timeout", 60)
            while not os.path.exists(path):
                if time.monotonic() > deadline:
                    log.write("FAIL gate %s\n" % path)
                    log.flush()
                    return False
                time.sleep(0.002)
        elif n > 0 and step.get("gap_ms"):
            time.sleep(step["gap_ms"] / 1000.0)
        conn.sendall(piece)
        log.write("PIECE %d\n" % n)
        log.flush()
    return True


def value_bytes(v, utf8=False):
    if isinstance(v, str) and v.startswith("hex:"):
        return bytes.fromhex(v[4:])
    if utf8:
        return v.encode("utf-8")
    return v.encode("latin-1")


def tagged(pairs, utf8=False):
    out = b""
    for tag, value in pairs:
        out += b"<" + tag.encode() + b">" + value_bytes(value, utf8) + b"</" + tag.encode() + b">"
    return out


def binary_client(c):
    status = c.get("status", "80")
    uni = int(status, 16) >= 128
    out = status.encode("ascii")
    for code, text in c.get("fields", []):
        out += field(code, value_bytes(text, uni))
    return out


def gsm_blocks(path):
    data = open(path, "rb").read()
    pos = 12
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = int.from_bytes(data[pos + 4:pos + 8], "little")
        if cid == b"data":
            body = data[pos + 8:pos + 8 + size]
            return [body[i:i + 65] for i in range(0, len(body) - 64, 65)]
        pos += 8 + size + (size & 1)
    raise ValueError("no data chunk")


class Recorder:
    def __init__(self, conn, log):
        self.conn = conn
        self.log = log
        self.records = []
        self.times = []  # CLOCK_MONOTONIC ns at which each record was read
        self.closed = False
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def add(self, kind, data):
        with self.cond:
            self.records.append((kind, data))
            self.times.append(time.monotonic_ns())
            line = kind if data is None else kind + " " + data.hex().upper()
            self.log.write(line + "\n")
            self.log.flush()
            self.cond.notify_all()

    def run(self):
        buf = b""
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.closed = True
                self.add("EOF", None)
                return
            buf += chunk
            while buf:
                if buf.startswith(b"TX1\r\n"):
                    if len(buf) < 330:
                        break
                    self.add("S1", buf[5:330])
                    buf = buf[330:]
                elif buf.startswith(b"TX8\r\n"):
                    if len(buf) < 70:
                        break
                    self.add("S8", buf[5:70])
                    buf = buf[70:]
                elif buf.startswith(b"UN"):
                    if len(buf) < 50:
                        break
                    self.add("U", None)
                    buf = buf[50:]
                else:
                    i = buf.find(b"\n")
                    if i < 0:
                        break
                    line = buf[:i]
                    if line.endswith(b"\r"):
                        line = line[:-1]
                    self.add("L", line)
                    buf = buf[i + 1:]

    def wait_for(self, cursor, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(cursor, len(self.records)):
                    if pred(self.records[i]):
                        return i + 1
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return -1
                self.cond.wait(left)


class Stopper:
    """When a flood of "blast" or "storm" ends: a count, a client line, a file
    the test makes, or a time."""

    def __init__(self, step, rec, cursor, count_key):
        self.count = step.get(count_key)
        self.pattern = re.compile(step["until"], re.S) if "until" in step else None
        self.file = step.get("until_file")
        self.deadline = time.monotonic() + step["seconds"] if "seconds" in step else None
        self.rec = rec
        self.cursor = cursor
        self.found = -1

    def done(self, sent):
        if self.count is not None and sent >= self.count:
            return True
        if self.pattern is not None:
            want = lambda r: r[0] == "L" and self.pattern.fullmatch(r[1].decode("latin-1"))
            self.found = self.rec.wait_for(self.cursor, want, 0)
            if self.found >= 0:
                return True
        if self.file is not None and os.path.exists(self.file):
            return True
        if self.deadline is not None and time.monotonic() > self.deadline:
            return True
        return self.rec.closed


def storm_bytes(rng, size, first, n, model=None):
    out = b""
    for k in range(first, first + n):
        at = rng.randint(0, size)
        join = ("%04X+" % at).encode() + binary_client(
            {"fields": [["8", "s%d" % k], ["2", "Storm %d" % k]]})
        gone = rng.randint(0, size)
        leave = ("%04X-1" % gone).encode()
        if model is not None:
            model.insert(at, "s%d" % k)
            del model[gone]
        for line in (join, leave):
            out += b"\x84\x00\x001\r\n" + line + b"\r\n"
    return out


def with_round(value, n):
    if isinstance(value, str):
        return value.replace("{n}", str(n))
    if isinstance(value, list):
        return [with_round(v, n) for v in value]
    if isinstance(value, dict):
        return {k: with_round(v, n) for k, v in value.items()}
    return value


def expanded(script):
    for step in script:
        if step["op"] == "repeat":
            for n in range(step["count"]):
                yield from expanded(with_round(step["steps"], n))
        else:
            yield step


def wait_beating(conn, rec, cursor, want, step):
    """The index after the first record from cursor on that want takes, or
    -1 after the step's "timeout" s; with "beat_ms" a server that keeps the
    link alive while it waits: its keep-alive marker every beat_ms."""
    beat = step.get("beat_ms", 0)
    if beat <= 0:
        return rec.wait_for(cursor, want, step.get("timeout", 5))
    deadline = time.monotonic() + step.get("timeout", 5)
    found = -1
    while time.monotonic() < deadline and not rec.closed:
        found = rec.wait_for(cursor, want, min(beat / 1000.0, max(0.0, deadline - time.monotonic())))
        if found >= 0:
            break
        try:
            conn.sendall(bytes([step.get("beat_byte", 0x89)]))
        except OSError:
            # The client went away between two looks: the record says so.
            pass
    return found


def run(script, conn, rec, log):
    cursor = 0
    for step in expanded(script):
        op = step["op"]
        out = b""
        if op == "login":
            out = step.get("version", "2014004").encode("latin-1") + b"\r\n"
            out += tagged(step.get("tags", []), step.get("utf8", False)) + b"\r\n"
        elif op == "send":
            if "hex" in step:
                out = bytes.fromhex(step["hex"])
            elif "utf8" in step:
                out = step["utf8"].encode("utf-8")
            else:
                out = step["text"].encode("latin-1")
        elif op == "marker":
            out = bytes([step["byte"]]) + bytes.fromhex(step.get("hex", ""))
        elif op in ("clients0", "clients3"):
            more = range(step.get("generate", 0))
            gid = lambda i: padded("g%d" % i, step.get("id_bytes", 0))
            gname = lambda i: padded("Member %d" % i, step.get("name_bytes", 0))
            if op == "clients0":
                listed = [tagged(c) for c in step.get("clients", [])]
                made = lambda i: tagged([["ID", gid(i)], ["ON", gname(i)]])
                head = b"\x03\x00\x00"
            else:
                listed = [binary_client(c) for c in step.get("clients", [])]
                made = lambda i: binary_client({"fields": [["8", gid(i)], ["2", gname(i)]]})
                head = b"\x83\x00\x00"
            out = head + str(len(listed) + len(more)).encode() + b"\r\n"
            if not step.get("chunk") and not step.get("gap_ms") and len(more) > 100:
                # A long list goes out as it is made, so the client never
                # waits on the making of one as if the server were silent.
                conn.sendall(out + b"".join(l + b"\r\n" for l in listed))
                out = b""
                for i in range(0, len(more), 100):
                    conn.sendall(b"".join(made(j) + b"\r\n" for j in more[i:i + 100]))
                if step.get("stamp"):
                    log.write("SENT %d %s\n" % (time.monotonic_ns(), op))
                    log.flush()
                continue
            lines = listed + [made(i) for i in more]
            if step.get("gap_ms") and not step.get("chunk"):
                conn.sendall(out)
                out = b""
                for n, l in enumerate(lines):
                    time.sleep(step["gap_ms"] / 1000.0)
                    conn.sendall(l + b"\r\n")
                    if step.get("stamp"):
                        log.write("LINE %d\n" % n)
                        log.flush()
            else:
                out += b"".join(l + b"\r\n" for l in lines)
        elif op == "count":
            out = b"\x82" + str(step["count"]).encode() + b"\r\n"
        elif op == "delta":
            lines = []
            for d in step["lines"]:
                if isinstance(d, str):
                    lines.append(value_bytes(d))
                    continue
                head = ("%04X" % d["index"]).encode() + d["cmd"].encode()
                if d["cmd"] in "+=":
                    lines.append(head + binary_client(d["client"]))
                elif d["cmd"] == "-":
                    lines.append(head + str(d["count"]).encode())
                else:
                    lines.append(head + d["status"].encode())
            out = b"\x84\x00\x00" + str(len(lines)).encode() + b"\r\n" + b"".join(l + b"\r\n" for l in lines)
        elif op == "list":
            lines = [value_bytes(l, step.get("utf8", False)) for l in step["lines"]]
            count = step.get("count", len(lines))
            out = bytes([step["marker"]]) + str(count).encode() + b"\r\n" + b"".join(l + b"\r\n" for l in lines)
        elif op == "networks":
            names = [n.encode("utf-8" if step.get("utf8") else "latin-1") for n in step["names"]]
            out = b"\x05" + str(len(names)).encode() + b"\r\n" + b"".join(n + b"\r\n" for n in names)
        elif op == "message":
            utf8 = step.get("utf8", False)
            enc = "utf-8" if utf8 else "latin-1"
            body = [step["sender"].encode(enc)] + [l.encode(enc) for l in step["lines"]]
            body.append(step.get("flag", "A").encode("latin-1"))
            out = (b"\x85" if utf8 else b"\x04") + str(len(body)).encode() + b"\r\n"
            out += b"".join(l + b"\r\n" for l in body)
        elif op == "flood":
            utf8 = step.get("utf8", False)
            enc = "utf-8" if utf8 else "latin-1"
            body = [step["sender"].encode(enc)] + [l.encode(enc) for l in step["lines"]]
            body.append(step.get("flag", "A").encode("latin-1"))
            one = (b"\x85" if utf8 else b"\x04") + str(len(body)).encode() + b"\r\n"
            one += b"".join(l + b"\r\n" for l in body)
            burst = step.get("burst", 16)
            pattern = re.compile(step["until"], re.S)
            want = lambda r: r[0] == "L" and pattern.fullmatch(r[1].decode("latin-1"))
            deadline = time.monotonic() + step.get("timeout", 60)
            sent = 0
            found = -1
            while found < 0:
                found = rec.wait_for(cursor, want, 0)
                if found >= 0:
                    break
                if rec.closed or time.monotonic() > deadline:
                    break
                conn.sendall(one * burst)
                if sent == 0:
                    log.write("FLOODING\n")
                    log.flush()
                sent += burst
            if found < 0:
                log.write("FAIL flood %s\n" % step["until"])
                log.flush()
                return
            cursor = found
            log.write("FLOOD %d\n" % sent)
            log.flush()
        elif op in ("blast", "storm"):
            if "sndbuf" in step:
                # Little in flight: the flood goes at the client's pace.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, step["sndbuf"])
            stop = Stopper(step, rec, cursor, "count" if op == "blast" else "pairs")
            rng = random.Random(step.get("seed", 0))
            unit = bytes.fromhex(step["hex"]) if op == "blast" else None
            model = ["?"] * step["size"] if op == "storm" else None
            burst = step.get("burst", 256 if op == "blast" else 32)
            sent = 0
            while not stop.done(sent):
                n = burst if stop.count is None else min(burst, stop.count - sent)
                chunk = unit * n if op == "blast" else storm_bytes(rng, step["size"], sent, n, model)
                try:
                    conn.sendall(chunk)
                except OSError:
                    break
                if sent == 0:
                    log.write("%s %d\n" % ("BLASTING" if op == "blast" else "STORMING", time.monotonic_ns()))
                    log.flush()
                sent += n
            if stop.found >= 0:
                cursor = stop.found
            log.write("%s %d %d\n" % ("BLAST" if op == "blast" else "STORM", sent, time.monotonic_ns()))
            if model is not None:
                log.write("STORMLIST %s\n" % " ".join(model))
            log.flush()
        elif op == "own_index":
            out = b"\x01" + step["index"].to_bytes(2, "big")
        elif op == "keepalive":
            out = b"\x00"
        elif op == "sound":
            blocks = gsm_blocks(step["file"])
            per = 1 if step.get("short") else 5
            first = step.get("first", 0)
            marker = b"\x81" if step.get("short") else b"\x02"
            jitter = step.get("jitter_ms")
            rng = random.Random(step.get("seed", 0))
            start = time.monotonic_ns()
            for p in range(step["packets"]):
                if jitter is not None:
                    due = start + p * step.get("gap_ms", 0) * 1000000
                    leave = due + (int(rng.uniform(0, jitter) * 1000000) if p else 0)
                    stall_at = step.get("stall_at", 0)
                    if step.get("stall_ms") and p >= stall_at:
                        held = start + (stall_at * step.get("gap_ms", 0) + step["stall_ms"]) * 1000000
                        leave = max(leave, held)
                    wait = leave - time.monotonic_ns()
                    if wait > 0:
                        time.sleep(wait / 1e9)
                chunk = b""
                for b in range(per):
                    chunk += blocks[(first + p * per + b) % len(blocks)]
                conn.sendall(marker + step["index"].to_bytes(2, "big") + chunk)
                if step.get("stamp"):
                    if jitter is not None:
                        log.write("DUE %d %d\n" % (due, p))
                    log.write("SENT %d %d\n" % (time.monotonic_ns(), p))
                    log.flush()
                if step.get("gap_ms") and jitter is None:
                    time.sleep(step["gap_ms"] / 1000.0)
        elif op == "expect":
            pattern = re.compile(step["match"], re.S)
            want = lambda r: r[0] == "L" and pattern.fullmatch(r[1].decode("latin-1"))
            found = wait_beating(conn, rec, cursor, want, step)
            if found < 0:
                log.write("FAIL expect %s\n" % step["match"])
                log.flush()
                return
            cursor = found
        elif op == "when":
            pattern = re.compile(step["match"], re.S)
            want = lambda r: r[0] == "L" and pattern.fullmatch(r[1].decode("latin-1"))
            found = rec.wait_for(cursor, want, step.get("timeout", 5))
            if found < 0:
                log.write("FAIL when %s\n" % step["match"])
                log.flush()
                return
            cursor = found
            log.write("WHEN %d %s\n" % (rec.times[found - 1], rec.records[found - 1][1].decode("latin-1")))
            log.flush()
        elif op == "expect_sound":
            need = step["count"]
            deadline = time.monotonic() + step.get("timeout", 5)
            found = -1
            with rec.cond:
                while found < 0:
                    seen = 0
                    for i in range(cursor, len(rec.records)):
                        if rec.records[i][0] in ("S1", "S8"):
                            seen += 1
                            if seen >= need:
                                found = i + 1
                                break
                    left = deadline - time.monotonic()
                    if found >= 0 or left <= 0 or rec.closed:
                        break
                    rec.cond.wait(left)
            if found < 0:
                log.write("FAIL expect_sound %d\n" % need)
                log.flush()
                return
            cursor = found
        elif op == "expect_unknown":
            found = wait_beating(conn, rec, cursor, lambda r: r[0] == "U", step)
            if found < 0:
                log.write("FAIL expect_unknown\n")
                log.flush()
                return
            cursor = found
        elif op == "sleep":
            time.sleep(step["ms"] / 1000.0)
        elif op == "wait_file":
            # Held until the test makes the file: the test, not a time, says when to go on.
            deadline = time.monotonic() + step.get("timeout", 5)
            beat = step.get("beat_ms", 0) / 1000.0
            next_beat = time.monotonic() + beat
            while not os.path.exists(step["path"]) and time.monotonic() < deadline:
                if beat > 0 and time.monotonic() >= next_beat:
                    conn.sendall(bytes([step.get("beat_byte", 0x89)]))
                    next_beat = time.monotonic() + beat
                time.sleep(0.01)
            if not os.path.exists(step["path"]):
                log.write("FAIL wait_file %s\n" % step["path"])
                log.flush()
                return
        elif op == "close":
            conn.shutdown(socket.SHUT_RDWR)
            conn.close()
            break
        elif op == "wait_close":
            if wait_beating(conn, rec, cursor, lambda r: r[0] == "EOF", step) < 0:
                log.write("FAIL wait_close\n")
                log.flush()
                return
        else:
            log.write("FAIL unknown op %s\n" % op)
            log.flush()
            return
        if out:
            if step.get("chunk"):
                if not send_in_pieces(conn, out, step, log):
                    return
            else:
                conn.sendall(out)
            if step.get("stamp"):
                log.write("SENT %d %s\n" % (time.monotonic_ns(), op))
                log.flush()
    log.write("DONE\n")
    log.flush()


def main():
    script = json.load(open(sys.argv[1]))
    log = open(sys.argv[2], "a")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    rec = Recorder(conn, log)
    try:
        run(script, conn, rec, log)
    except OSError as e:
        log.write("FAIL %s\n" % e)
        log.flush()
    # Stay until the client is gone, so its reads end in a clean close.
    rec.wait_for(0, lambda r: r[0] == "EOF", 30)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
