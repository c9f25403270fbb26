#!/usr/bin/env python3
"""A scripted system-manager service for tests, standard library only.

Listens on a free loopback port, prints "PORT <n>" on its first output line
and serves one connection at a time: it reads one request line ("DP:..." or
"IG:...") and answers the next word of --answers (the last one repeats)
followed by CR LF. Two words are special: "@silent" never answers and
"@close" closes without answering. The request lines are appended to the
--record file, one per line.
"""
import argparse
import socket


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--answers", default="OK")
    parser.add_argument("--record", default="")
    args = parser.parse_args()
    answers = args.answers.split(",")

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
            if answer == "@silent":
                try:
                    while conn.recv(4096):
                        pass
                except OSError:
                    pass
            elif answer == "@close":
                pass
            else:
                conn.sendall(answer.encode("latin-1") + b"\r\n")
                try:
                    while conn.recv(4096):
                        pass
                except OSError:
                    pass


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
