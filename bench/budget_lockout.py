#!/usr/bin/env python3
"""Four client addresses hold their whole share of the body room while a fifth asks for
small things and one large push, against a running server on 127.0.0.1:PORT.

  budget_lockout.py --port PORT [--pid PID] [--mode declared|most] [--json]

From each of 127.0.0.2..127.0.0.5, five bodies declaring 50 MiB and one of 6 MiB to
POST /api/sync/fetch (24 connections). declared: only the head, then about 1 KB/s into each
body; most: all but the last MiB of each body first, then 1 KB/s. While they hold, 127.0.0.6
times a push-lock acquire, a small fetch and a push of about 43 MiB of new notes (with the
acquired token), and the script prints each time and status, what the holders got, and the
server's peak RSS (VmHWM, reset at the start; the pid is found from the port when not given).
--json prints the same as one JSON object. Bounded: about 20 s, at most a few minutes.
"""
import argparse
import glob
import hashlib
import json
import os
import select
import socket
import sys
import threading
import time

MIB = 1 << 20
BODY_SIZES = [50 * MIB] * 5 + [6 * MIB]  # one address's whole share: 256 MiB
HOLDERS = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
VICTIM = "127.0.0.6"
PUSH_SIZE = 43 * MIB
TRICKLE = 1024  # bytes a second into each body
# A body of small values, the costliest kind to parse; never completed here.
FILLER = memoryview(b"[" + b"{}," * (50 * MIB // 3 + 1))


def find_pid(port):
    """The pid of the process listening on 127.0.0.1:port or 0.0.0.0:port, or None."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            pass
    for fd in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            link = os.readlink(fd)
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return int(fd.split("/")[2])
    return None


def proc_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the kernel resets VmHWM to the current RSS
        return True
    except OSError:
        return False


class Holder(threading.Thread):
    """One body that holds its room: the head, the body's first bytes as the mode says, then
    TRICKLE bytes a second until told to stop or the server answers."""

    def __init__(self, port, source, size, mode, stop):
        super().__init__(daemon=True)
        self.port, self.source, self.size, self.mode, self.stop = port, source, size, mode, stop
        self.ready = threading.Event()  # set once the first bytes are sent or the body is over
        self.outcome = None  # None while it holds; else the status or what ended it

    def run(self):
        s = None
        try:
            s = socket.socket()
            s.bind((self.source, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", self.port))
            s.sendall(f"POST /api/sync/fetch HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {self.size}\r\n\r\n".encode())
            sent = 0
            first = self.size - MIB if self.mode == "most" else 0
            s.settimeout(0.5)
            # A server that waits for room reads nothing: the sends then wait until it answers.
            while sent < first and not self.stop.is_set():
                if self.answered(s):
                    return
                try:
                    sent += s.send(FILLER[sent:min(first, sent + MIB)])
                except socket.timeout:
                    pass
            self.ready.set()
            while not self.stop.is_set():
                if self.answered(s):
                    return
                n = min(TRICKLE, self.size - sent)
                if n > 0:
                    s.sendall(FILLER[sent:sent + n])
                    sent += n
                self.stop.wait(1)
        except OSError as e:
            self.outcome = self.outcome or e.__class__.__name__
        finally:
            self.ready.set()
            if s is not None:
                s.close()

    def answered(self, s):
        if not select.select([s], [], [], 0)[0]:
            return False
        try:
            head = s.recv(4096)
        except OSError as e:
            self.outcome = e.__class__.__name__
            return True
        self.outcome = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else "closed"
        return True


def note_item(i):
    """Note i of the push, about 1 KiB of mostly CJK content, shaped as a client sends it."""
    pieces = ["今天整理了同步服务器的笔记，", "会议记录：讨论数据库索引与网络延迟。",
              "The quick brown fox jumps over the lazy dog. ", "引用：\"知识就是力量\"\t",
              "路径 C:\\用户\\文档\\笔记 ", "待办事项：检查附件上传的校验和。\n",
              "周末去图书馆借了三本书，分别是历史、物理和诗集。", "数字 1234567890 与符号 ~!@#$%^&*() "]
    state = (i * 2654435761 + 7) & 0xFFFFFFFF
    content = ""
    while len(content.encode()) < 1024:
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        content += pieces[(state >> 16) % len(pieces)]
    return json.dumps({"id": f"lockout-{i}", "title": f"笔记 {i} 标题", "content": content,
                       "content_hash": hashlib.sha256(content.encode()).hexdigest()},
                      ensure_ascii=False).encode()


def push_body(size):
    """A push of new notes just under size bytes, and its note count."""
    items, total, i = [], len(b'{"notes":[]}'), 0
    while True:
        item = note_item(i)
        if total + len(item) + 1 > size:
            break
        items.append(item)
        total += len(item) + 1
        i += 1
    return b'{"notes":[' + b",".join(items) + b"]}", i


def timed(port, path, body, headers=""):
    """One POST from VICTIM on its own connection: (status or what ended it, seconds, answer
    body). The answer is read while the body is sent: a server may answer before reading it."""
    start = time.monotonic()
    s = socket.socket()
    try:
        s.bind((VICTIM, 0))
        s.settimeout(60)
        s.connect(("127.0.0.1", port))
        request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\nConnection: close\r\n{headers}\r\n").encode() + body

        def send():
            try:
                s.sendall(request)
            except OSError:
                pass  # the answer, if any, tells why

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
        except OSError as e:
            if not data:
                return e.__class__.__name__, time.monotonic() - start, b""
        took = time.monotonic() - start
        sender.join(5)
        if not data.startswith(b"HTTP/"):
            return "closed", took, b""
        return int(data.split(b" ", 2)[1]), took, data.partition(b"\r\n\r\n")[2]
    except OSError as e:
        return e.__class__.__name__, time.monotonic() - start, b""
    finally:
        s.close()


def lockout(port, pid, mode):
    push, notes = push_body(PUSH_SIZE)  # made before the clock and the holders start
    peak_reset = reset_peak(pid)
    stop = threading.Event()
    holders = [Holder(port, source, size, mode, stop) for source in HOLDERS for size in BODY_SIZES]
    for h in holders:
        h.start()
    # The first bytes of every body are in, or the server has answered it.
    deadline = time.monotonic() + 60
    for h in holders:
        h.ready.wait(max(0.0, deadline - time.monotonic()))
    time.sleep(1)
    held_at_start = sum(1 for h in holders if h.outcome is None)

    acquire = timed(port, "/api/sync/lock/acquire", b'{"client_id":"bench"}')
    fetch = timed(port, "/api/sync/fetch", b'{"from_version":0,"to_version":10}')
    token = ""
    if acquire[0] == 200:
        try:
            token = json.loads(acquire[2]).get("token", "")
        except ValueError:
            pass
    # Without a lock the push is still sent: its answer then says so.
    pushed = timed(port, "/api/sync/push", push, f"X-Push-Lock-Token: {token}\r\n")

    peak = proc_kib(pid, "VmHWM")
    held_at_end = sum(1 for h in holders if h.outcome is None)
    stop.set()
    for h in holders:
        h.join(10)
    answered = {}
    for h in holders:
        if h.outcome is not None:
            answered[h.outcome] = answered.get(h.outcome, 0) + 1

    def step(result):
        return {"status": result[0], "seconds": round(result[1], 2)}

    out = {"mode": mode, "holders": len(holders), "held_at_start": held_at_start, "held_at_end": held_at_end,
           "holder_answers": answered, "acquire": step(acquire), "fetch": step(fetch),
           "push": {**step(pushed), "mib": round(len(push) / MIB, 1), "notes": notes},
           "peak_kib": peak if peak_reset else None, "whole_life_peak_kib": None if peak_reset else peak}
    out["met"] = (acquire[0] == 200 and acquire[1] <= 2 and fetch[0] == 200 and fetch[1] <= 2
                  and pushed[0] == 200 and pushed[1] <= 20 and 0 < peak < (1 << 20))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, help="the server's pid (default: found from the port)")
    parser.add_argument("--mode", choices=["declared", "most"], default="declared")
    parser.add_argument("--json", action="store_true", help="one JSON object instead of text")
    args = parser.parse_args()
    pid = args.pid or find_pid(args.port)
    if pid is None:
        sys.exit(f"no process listens on port {args.port}; pass --pid")
    r = lockout(args.port, pid, args.mode)
    if args.json:
        print(json.dumps(r, ensure_ascii=False))
        return
    print(f"mode {r['mode']}: {r['holders']} bodies from {len(HOLDERS)} addresses; "
          f"{r['held_at_start']} held when the requests began, {r['held_at_end']} at their end; "
          f"holders' answers: {r['holder_answers'] or 'none'}")
    print(f"lock acquire: {r['acquire']['status']} in {r['acquire']['seconds']:.2f} s")
    print(f"small fetch: {r['fetch']['status']} in {r['fetch']['seconds']:.2f} s")
    print(f"push of {r['push']['notes']} notes ({r['push']['mib']} MiB): "
          f"{r['push']['status']} in {r['push']['seconds']:.2f} s")
    if r["peak_kib"] is not None:
        print(f"server peak RSS: {r['peak_kib'] / 1024:.1f} MiB")
    else:
        print(f"server peak RSS over its life (could not reset it): {r['whole_life_peak_kib'] / 1024:.1f} MiB")
    print("goal (acquire and fetch 200 within 2 s, push 200 within 20 s, peak < 1 GiB):",
          "met" if r["met"] else "not met")


if __name__ == "__main__":
    main()
