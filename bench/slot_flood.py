#!/usr/bin/env python3
"""Hostile clients against a running server on 127.0.0.1:PORT.

  slot_flood.py PORT flood [SECONDS]   127.0.0.1 holds 1000 sockets (half slow bodies, a
                                       byte every 4 s; half idle), re-opened when dropped;
                                       127.0.0.2 asks GET /api/sync/delta every second.
  slot_flood.py PORT chunked [LIMIT]   one endless chunked body to /api/sync/fetch: bytes sent past LIMIT
                                       (default 52428800) before the answer, and the answer.
"""
import resource
import select
import socket
import sys
import threading
import time

PORT = int(sys.argv[1])
MODE = sys.argv[2]


def connect(source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", PORT))
    return s


def status_of(s):
    try:
        head = s.recv(4096)
    except OSError as e:
        return "error: " + e.__class__.__name__
    return head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else "closed"


def flood(seconds):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    head = b"POST /api/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 52428800\r\n\r\n"
    socks = [None] * 1000
    reopened = 0
    checks = []
    stop = time.monotonic() + seconds

    def check():
        start = time.monotonic()
        while time.monotonic() < stop:
            t = time.monotonic() - start
            try:
                s = connect("127.0.0.2")
                s.sendall(b"GET /api/sync/delta?since=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                checks.append((t, status_of(s), time.monotonic() - start - t))
                s.close()
            except OSError as e:
                checks.append((t, "error: " + e.__class__.__name__, time.monotonic() - start - t))
            time.sleep(max(0.0, 1 - (time.monotonic() - start - t)))

    checker = threading.Thread(target=check)
    checker.start()
    last_byte = 0.0
    while time.monotonic() < stop:
        now = time.monotonic()
        trickle = now - last_byte >= 4
        if trickle:
            last_byte = now
        for i, s in enumerate(socks):
            if s is not None:
                s.setblocking(False)
                try:
                    s.recv(4096, socket.MSG_PEEK)  # an answer or the close: either drops it
                    dropped = True
                except BlockingIOError:
                    dropped = False
                except OSError:
                    dropped = True
                if dropped:
                    s.close()
                    s = socks[i] = None
            try:
                if s is None:
                    s = socks[i] = connect()
                    reopened += 1
                    if i % 2 == 0:
                        s.sendall(head)
                elif i % 2 == 0 and trickle:
                    s.setblocking(True)
                    s.sendall(b" ")
            except OSError:
                if socks[i] is not None:
                    socks[i].close()
                socks[i] = None
        time.sleep(0.2)
    checker.join()
    late = [c for c in checks if c[0] >= 5]
    served = sum(1 for _, st, _ in late if st == "200")
    slowest = max((d for _, _, d in late), default=0)
    print(f"sockets opened: {reopened}; checks after 5 s: {served}/{len(late)} served (200), slowest {slowest:.2f} s")
    print("statuses:", " ".join(f"{t:.0f}s:{st}" for t, st, _ in checks))


def chunked(limit):
    s = connect()
    s.sendall(b"POST /api/sync/fetch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n6\r\n{\"a\":\"\r\n")  # a JSON text that never ends
    chunk = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"
    sent = 0
    start = time.monotonic()
    answer = b""
    while time.monotonic() - start < 60:
        try:
            if select.select([s], [], [], 0)[0]:
                answer = s.recv(4096)
                break
            s.sendall(chunk)
            sent += len(chunk)
        except OSError as e:
            answer = answer or ("error: " + e.__class__.__name__).encode()
            break
    s.settimeout(5)
    try:
        rest = s.recv(4096)
        while rest:
            rest = s.recv(4096)
        closed = "closed"
    except OSError as e:
        closed = e.__class__.__name__
    status_line = answer.split(b"\r\n")[0].decode(errors="replace")
    print(f"sent {sent} bytes, {(sent - limit) / 2**20:.1f} MiB past the limit, in {time.monotonic() - start:.2f} s; "
          f"answer: {status_line!r}; then: {closed}")


if MODE == "flood":
    flood(float(sys.argv[3]) if len(sys.argv) > 3 else 40)
else:
    chunked(int(sys.argv[3]) if len(sys.argv) > 3 else 52428800)
