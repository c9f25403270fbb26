#!/usr/bin/env python3
"""A scripted proxy for socket tests: a SOCKS 4/4a relay and proxies that
answer wrongly, slowly or not at all. Listens on 127.0.0.1 on a free port,
prints the port on the first line of its output, and logs every request it
receives (hex, one per line) to the optional log file. It relays only to
loopback targets."""
import socket
import sys
import threading
import time

MODE = sys.argv[1]
LOG = sys.argv[2] if len(sys.argv) > 2 else None
LOG_LOCK = threading.Lock()


def log(data):
    if LOG:
        with LOG_LOCK, open(LOG, "a") as f:
            f.write(data.hex() + "\n")


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return data


def recv_until(conn, marker, limit=65536):
    data = b""
    while marker not in data and len(data) < limit:
        chunk = conn.recv(1)
        if not chunk:
            raise EOFError()
        data += chunk
    return data


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                d = src.recv(65536)
                if not d:
                    break
                dst.sendall(d)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()


def loopback(host):
    return host in ("127.0.0.1", "localhost", "::1")


def socks4(conn):
    head = recv_exact(conn, 8)
    user = recv_until(conn, b"\0")
    req = head + user
    host = socket.inet_ntoa(head[4:8])
    if head[4:7] == b"\0\0\0" and head[7] != 0:
        name = recv_until(conn, b"\0")
        req += name
        host = name[:-1].decode("latin-1")
    log(req)
    port = int.from_bytes(head[2:4], "big")
    if MODE == "socks4-reject" or not loopback(host):
        conn.sendall(b"\0\x5b" + b"\0" * 6)
        return
    if MODE == "socks4-v5code":
        conn.sendall(b"\0\0" + head[2:4] + b"\x7f\0\0\x01")
        return
    if MODE == "socks4-badversion":
        conn.sendall(b"\x04\x5a" + head[2:4] + b"\x7f\0\0\x01")
        return
    target = socket.create_connection(("127.0.0.1" if host == "localhost" else host, port))
    conn.sendall(b"\0\x5a" + head[2:4] + b"\x7f\0\0\x01")
    relay(conn, target)


def socks5(conn):
    greeting = recv_exact(conn, 2)
    greeting += recv_exact(conn, greeting[1])
    log(greeting)
    if MODE == "socks5-method-ff":
        conn.sendall(b"\x05\xff")
        return
    # Every answer at once, ahead of the messages they answer.
    reply = b"\x05\x00\x00\x01\x7f\0\0\x01\x12\x34"
    if MODE == "socks5-method-02":
        conn.sendall(b"\x05\x02")
        auth = conn.recv(600)
        log(auth)
        conn.sendall(b"\x01\x00")
    elif MODE == "socks5-one-packet":
        conn.sendall(b"\x05\x00" + reply)
    elif MODE == "socks5-one-packet-auth":
        conn.sendall(b"\x05\x02\x01\x00" + reply)
        auth = recv_exact(conn, 2)
        auth += recv_exact(conn, auth[1])
        auth += recv_exact(conn, 1)
        auth += recv_exact(conn, auth[-1])
        log(auth)
    else:
        conn.sendall(b"\x05\x00")
    req = recv_exact(conn, 4)
    atyp = req[3]
    if atyp == 1:
        req += recv_exact(conn, 4)
    elif atyp == 3:
        n = recv_exact(conn, 1)
        req += n + recv_exact(conn, n[0])
    elif atyp == 4:
        req += recv_exact(conn, 16)
    req += recv_exact(conn, 2)
    log(req)
    if MODE == "socks5-code90":
        conn.sendall(b"\x05\x5a\x00\x01\x7f\0\0\x01\0\x50")
    elif MODE == "socks5-badatyp":
        conn.sendall(b"\x05\x00\x00\x07\x7f\0\0\x01\0\x50")
    elif MODE == "socks5-silent-reply":
        time.sleep(3600)
    elif MODE == "socks5-name-reply":
        conn.sendall(b"\x05\x00\x00\x03\x09localhost\x12\x34")
        time.sleep(3600)
    elif MODE.startswith("socks5-one-packet"):
        time.sleep(3600)
    elif MODE == "socks5-reply-close":
        conn.sendall(reply)


def http(conn):
    req = recv_until(conn, b"\r\n\r\n")
    log(req)
    answers = {
        "http-504": b"HTTP/1.0 504 Gateway Timeout\r\n\r\n",
        "http-407": b"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
        "http-short": b"HTTP/1.0\r\n\r\n",
        "http-garbage": b"SSH-2.0-OpenSSH\r\n\r\n",
        "http-200": b"HTTP/1.1 200 Connection established\r\nX-Test: 1\r\n\r\n",
        # The server's first lines in the same packet as the answer.
        "http-200-greet": b"HTTP/1.0 200 OK\r\n\r\n2014004\r\n<SV>3</SV><AL>OK</AL>\r\n",
        # The tunnel is made, then closed at once.
        "http-200-close": b"HTTP/1.0 200 OK\r\n\r\n",
    }
    if MODE in answers:
        conn.sendall(answers[MODE])
        if MODE == "http-200-close":
            return
        if MODE == "http-200":
            while True:
                d = conn.recv(65536)
                if not d:
                    break
                conn.sendall(d)
        else:
            time.sleep(3600)
    elif MODE == "http-longline":
        conn.sendall(b"HTTP/1.0 200 " + b"x" * 20000)
        time.sleep(3600)
    elif MODE == "http-403-longline":
        conn.sendall(b"HTTP/1.0 403 Forbidden " + b"x" * 20000)
        time.sleep(3600)
    elif MODE == "http-longheader":
        conn.sendall(b"HTTP/1.0 200 OK\r\nX-Long: " + b"x" * 20000)
        time.sleep(3600)
    elif MODE == "http-close-headers":
        conn.sendall(b"HTTP/1.0 200 OK\r\nX-One: 1\r\n")
    elif MODE == "http-trickle":
        conn.sendall(b"HTTP/1.0 200 OK\r\n")
        while True:
            conn.sendall(b"X-More: 1\r\n")
            time.sleep(0.02)


def serve(conn):
    try:
        with conn:
            if MODE == "silent":
                conn.recv(65536)
                time.sleep(3600)
            elif MODE == "close":
                return
            elif MODE.startswith("socks4"):
                socks4(conn)
            elif MODE.startswith("socks5"):
                socks5(conn)
            else:
                http(conn)
    except (OSError, EOFError):
        pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
