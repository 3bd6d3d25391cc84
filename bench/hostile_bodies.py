#!/usr/bin/env python3
"""Memory and time of hostile DATA bodies: a release-build service (build/bin, or
KOVA_BIN_DIR) takes four bodies of about 30 MB at once, two made of six million tiny MIME
parts and two of six million short header lines, while a bystander session keeps sending
small messages. Prints the service's peak resident set, its CPU time, the replies and how
long the bystander waited at most.

    python3 bench/hostile_bodies.py [--pg CONNSTRING-ignored; SQLite is used]
"""
import os
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ.setdefault("KOVA_BIN_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin"))

from kova_service import KovaService, RawClient  # noqa: E402

SIZE = 30 * 1000 * 1000


def body_of_parts():
    head = b"From: a@example.com\r\nTo: b@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    return head + b"--b\r\n" * ((SIZE - len(head)) // 5)


def body_of_header_lines():
    head = b"From: a@example.com\r\nTo: b@example.com\r\n"
    return head + b"a:1\r\n" * ((SIZE - len(head)) // 5) + b"\r\nx"


def send(port, data, out, index):
    began = time.monotonic()
    c = RawClient(port, timeout=600)
    c.read_reply()
    c.cmd(b"HELO hostile")
    c.cmd(b"MAIL FROM:<a@example.com>")
    c.cmd(b"RCPT TO:<b@example.com>")
    c.cmd(b"DATA")
    c.send(data + b"\r\n.\r\n")
    out[index] = (c.read_reply().strip().decode(), time.monotonic() - began)
    c.close()


def bystander(port, stop, waits):
    while not stop.is_set():
        began = time.monotonic()
        c = RawClient(port, timeout=600)
        greeting = c.read_reply()
        c.cmd(b"HELO bystander")
        c.cmd(b"MAIL FROM:<a@example.com>")
        c.cmd(b"RCPT TO:<b@example.com>")
        c.cmd(b"DATA")
        c.send(b"From: a@example.com\r\nTo: b@example.com\r\nX-KOVA-MsgID: {%s}\r\n\r\nhi\r\n.\r\n"
               % str(uuid.uuid4()).encode())
        reply = c.read_reply()
        c.cmd(b"QUIT")
        c.close()
        waits.append((time.monotonic() - began, greeting[:3], reply[:3]))
        time.sleep(0.2)


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def main():
    svc = KovaService(engine="sqlite").start()
    try:
        pid = svc.proc.pid
        bodies = [body_of_parts(), body_of_header_lines(), body_of_parts(), body_of_header_lines()]
        print("service RSS before: %.1f MB" % (status(pid, "VmRSS:") / 1024))
        stop = threading.Event()
        waits = []
        watcher = threading.Thread(target=bystander, args=(svc.port, stop, waits))
        watcher.start()
        out = [None] * len(bodies)
        began = time.monotonic()
        senders = [threading.Thread(target=send, args=(svc.port, b, out, i)) for i, b in enumerate(bodies)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        elapsed = time.monotonic() - began
        time.sleep(4)  # the relay worker stores the last of them
        stop.set()
        watcher.join()
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        for i, (reply, seconds) in enumerate(out):
            print("body %d (%s, %.1f MB): %s after %.1f s" % (
                i + 1, "parts" if i % 2 == 0 else "header lines", len(bodies[i]) / 1e6, reply, seconds))
        print("four bodies in %.1f s; service CPU %.1f s; peak RSS %.1f MB; RSS now %.1f MB" % (
            elapsed, cpu, status(pid, "VmHWM:") / 1024, status(pid, "VmRSS:") / 1024))
        if waits:
            print("bystander: %d sessions, longest %.2f s, replies %s" % (
                len(waits), max(w[0] for w in waits), sorted({(g, r) for _, g, r in waits})))
    finally:
        svc.cleanup()


if __name__ == "__main__":
    main()
