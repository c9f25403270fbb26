#!/usr/bin/env python3
"""A scripted QEV server for tests, standard library only.

Listens on a free loopback port, prints "PORT <n>" on its first output line
and serves one connection at a time. Each connection takes the next step of
the script (the last one repeats):

  ok        read the login line, answer the version line and a tagged answer
            line holding SV and AL, then wait until the client closes
  silent    read the login line and never answer
  close     read the login line and close without answering
  notnum    answer a first line that is not a number
  notags    answer a number and then a line that is not made of tags
  noal      answer a number and then tags without AL
  nosv      answer a number and then tags without SV

Every line received is appended to the --record file, one per line.
"""
import argparse
import socket
import sys

ANSWERS = {
    "ok": b"2014004\r\n<SV>3</SV><AL>OK</AL><ID>17</ID><NT>Main</NT>\r\n",
    "notnum": b"QEV server ready\r\n<SV>3</SV><AL>OK</AL>\r\n",
    "notags": b"2014004\r\nwelcome, stranger\r\n",
    "noal": b"2014004\r\n<SV>3</SV><ID>17</ID>\r\n",
    "nosv": b"2014004\r\n<AL>OK</AL><ID>17</ID>\r\n",
}


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def drain_until_closed(conn):
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", default="ok")
    parser.add_argument("--record", default="")
    parser.add_argument("--ipv6", action="store_true")
    args = parser.parse_args()
    steps = [s.strip() for s in args.script.split(",") if s.strip()]

    family = socket.AF_INET6 if args.ipv6 else socket.AF_INET
    host = "::1" if args.ipv6 else "127.0.0.1"
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    index = 0
    while True:
        conn, _ = listener.accept()
        step = steps[min(index, len(steps) - 1)]
        index += 1
        with conn:
            line = read_line(conn)
            if args.record:
                with open(args.record, "ab") as rec:
                    rec.write(line.rstrip(b"\r\n") + b"\n")
            if step in ANSWERS:
                conn.sendall(ANSWERS[step])
                drain_until_closed(conn)
            elif step == "silent":
                drain_until_closed(conn)
            elif step == "close":
                pass
            else:
                sys.stderr.write("unknown step %r\n" % step)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
