#!/usr/bin/env python3
"""Resident memory of a station while clients hold large unfinished request heads.
Usage: held_heads.py <station pid> <port> <clients>. Opens the clients one after another, each
sending a request head of about 1 MB (17 fields of 60,000 bytes) without its final blank line,
and keeps them all open. Once the station has read everything sent, prints one line:
"<growth kB> <idle kB> <held kB> <peak growth kB> <station threads> <answered 431>", where the
growth is the resident size over what it was before the first client, and the peak growth the
same for the highest resident size seen so far (VmHWM) over the idle size."""
import fcntl
import os
import resource
import socket
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
from upload_flood import status_kib  # noqa: E402


def unread_at(port):
    """Whether a socket of `port` holds received bytes its owner has not read."""
    local = f":{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[1].endswith(local) and int(cols[4].split(":")[1], 16) != 0:
                    return True
    return False


def unsent(s):
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def main():
    pid, port, count = (int(a) for a in sys.argv[1:4])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    head = b"GET /api/vod HTTP/1.1\r\nHost: h\r\n" + b"".join(
        b"X-Fill-%d: %s\r\n" % (i, bytes([ord("a") + i]) * 60000) for i in range(17))

    idle = status_kib(pid, "VmRSS")
    clients = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        try:
            s.sendall(head)
        except OSError:
            pass  # a head refused meanwhile may find its connection closed: an answer too
        clients.append(s)
    deadline = time.monotonic() + 300
    while any(unsent(s) > 0 for s in clients) or unread_at(port):
        if time.monotonic() > deadline:
            sys.exit("the station did not read what was sent")
        time.sleep(0.05)
    held = status_kib(pid, "VmRSS")
    peak = status_kib(pid, "VmHWM")
    threads = status_kib(pid, "Threads")
    refused = 0
    for s in clients:
        s.setblocking(False)
        try:
            refused += s.recv(64).startswith(b"HTTP/1.1 431 ")
        except OSError:
            pass
        s.close()
    print(held - idle, idle, held, peak - idle, threads, refused)


if __name__ == "__main__":
    main()
