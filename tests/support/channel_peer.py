#!/usr/bin/env python3
"""A scripted command-channel peer for tests, standard library only.

Listens on a free loopback port, prints "PORT <n>" on its first output line
and serves one connection at a time: it reads one request line and sends the
next --answer (the last one repeats), written with Python escapes ("+OK\\r\\n",
"+3\\r\\na\\r\\nb\\r\\n"); then it keeps the connection open until the client
closes it. "@silent" sends nothing, "@close" closes at once, and an answer
ending in "@close" is sent and the connection closed. The request
lines, without their line ends, are appended to the --record file.
"""
import argparse
import socket

from qev_server_stub import drain_until_closed, read_line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--answer", action="append", default=[])
    parser.add_argument("--record", default="")
    args = parser.parse_args()
    answers = args.answer or ["+OK\\r\\n"]

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    index = 0
    while True:
        conn, _ = listener.accept()
        answer = answers[min(index, len(answers) - 1)]
        index += 1
        with conn:
            line = read_line(conn)
            if args.record:
                with open(args.record, "ab") as rec:
                    rec.write(line.rstrip(b"\r\n") + b"\n")
            if answer == "@close":
                continue
            close = answer.endswith("@close")
            if close:
                answer = answer[:-len("@close")]
            if answer != "@silent":
                conn.sendall(answer.encode("latin-1").decode("unicode_escape").encode("latin-1"))
            if not close:
                drain_until_closed(conn)


if __name__ == "__main__":
    main()
