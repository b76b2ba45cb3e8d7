#!/usr/bin/env python3
"""Peak resident memory of the HTTP server while many clients send the largest body a request
may have, all at once. Usage: upload_flood.py <server pid> <port> <clients> <body bytes>
<budget bytes>. Prints the answers by status and the server's resident memory (idle, peak,
after) against the body budget."""
import collections
import socket
import sys
import threading
import time


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    pid, port, clients, size, budget = (int(a) for a in sys.argv[1:6])
    body = b"u" * size
    head = (f"POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: {size}\r\n\r\n").encode()
    answers = collections.Counter()
    lock = threading.Lock()

    def one():
        status = "no answer"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
                try:
                    s.sendall(head + body)
                except OSError:
                    pass  # refused early: the answer may still be there to read
                data = s.recv(64)
                if data.startswith(b"HTTP/1.1 "):
                    status = data[9:12].decode()
        except OSError:
            pass
        with lock:
            answers[status] += 1

    idle = status_kib(pid, "VmRSS")
    start = time.monotonic()
    threads = [threading.Thread(target=one) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    time.sleep(1)
    peak, after = status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")
    mib = 1024
    print(f"{clients} clients x {size / 2**20:.0f} MiB in {took:.1f} s: " +
          ", ".join(f"{n} x {s}" for s, n in sorted(answers.items())))
    print(f"{'resident MiB':<16} {'idle':>8} {'peak':>8} {'after':>8} {'budget':>8} "
          f"{'(peak-idle)/budget':>20}")
    print(f"{'':<16} {idle / mib:8.0f} {peak / mib:8.0f} {after / mib:8.0f} "
          f"{budget / 2**20:8.0f} {(peak - idle) * 1024 / budget:20.2f}")


if __name__ == "__main__":
    main()
