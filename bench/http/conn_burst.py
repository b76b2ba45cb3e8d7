#!/usr/bin/env python3
"""Resident memory of a server around a burst of connections. Usage: conn_burst.py <server pid>
<port> <connections> <target> <goal kB>. Opens the connections one after another, each sending
one GET of <target> and reading its answer, keeps them all open and idle, then closes them.
Prints the server's resident size idle, with every connection open and idle, and 10 s after
they closed, with the growth after the burst against the goal."""
import socket
import sys
import time

from upload_flood import status_kib


def read_answer(s):
    """Reads one answer with a Content-Length; returns its status code, or 0."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        body += chunk
    return int(head[9:12])


def main():
    pid, port, count = (int(a) for a in sys.argv[1:4])
    target, goal_kib = sys.argv[4], int(sys.argv[5])
    request = f"GET {target} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()

    idle = status_kib(pid, "VmRSS")
    conns, answered = [], 0
    start = time.monotonic()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(request)
        conns.append(s)
    for s in conns:
        answered += read_answer(s) == 200
    took = time.monotonic() - start
    time.sleep(3)  # idle clients: past the server's grace before it parks a connection
    threads = status_kib(pid, "Threads")
    held = status_kib(pid, "VmRSS")
    for s in conns:
        s.close()
    conns.clear()
    time.sleep(10)
    after = status_kib(pid, "VmRSS")
    peak = status_kib(pid, "VmHWM")

    print(f"{count} connections, one GET {target} each: {answered} answered 200 in {took:.1f} s; "
          f"{threads} server threads while open")
    print(f"{'resident kB':<14} {'idle':>8} {'open':>8} {'per conn':>9} {'peak':>8} "
          f"{'10 s after':>11} {'growth':>8} {'goal':>8} {'ratio':>6}")
    growth = after - idle
    print(f"{'':<14} {idle:8d} {held:8d} {(held - idle) * 1024 // count:8d}B {peak:8d} "
          f"{after:11d} {growth:8d} {goal_kib:8d} {growth / goal_kib:6.2f} "
          f"({'met' if growth <= goal_kib else 'missed'})")


if __name__ == "__main__":
    main()
