#!/usr/bin/env python3
"""Tests of the forwarder (lib/forwarder.py) as the station runs it: a child process with a pipe
as its standard output and frames arriving on a loopback port."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FORWARDER = os.path.join(HERE, "lib", "forwarder.py")
FRAME = 1280 * 720 * 3
PATIENCE = 90.0  # seconds: only stops a hung test; a busy machine is slow


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(done, limit=PATIENCE):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.02)
    return done()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def read_exactly(fd, n):
    chunks = []
    while n > 0:
        chunk = os.read(fd, min(n, 1 << 20))
        if not chunk:
            break
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def send_meanwhile(conn, data, close=False):
    """Sends data on a thread of its own, so that the caller can read the forwarder's output
    meanwhile: the forwarder stops reading while its output pipe is full, and socket buffers
    shrink to far less than a frame when the machine is short of socket memory."""
    def send():
        conn.sendall(data)
        if close:
            conn.close()
    # A daemon: a test that fails while the forwarder holds its bytes does not wait for it.
    t = threading.Thread(target=send, daemon=True)
    t.start()
    return t


def frame(fill, index=0):
    """A frame of one byte value, with its index in the first bytes."""
    data = bytearray([fill]) * FRAME
    data[0:4] = index.to_bytes(4, "big")
    return bytes(data)


class ForwarderTest(unittest.TestCase):
    def start(self, *extra, stdout=subprocess.PIPE):
        self.port = free_port()
        proc = subprocess.Popen(
            [sys.executable, FORWARDER, "--port", str(self.port)] + list(extra),
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, proc)
        line = proc.stderr.readline().decode()
        self.assertEqual(line, "forwarder: listening on 127.0.0.1:%d\n" % self.port)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for f in (proc.stdout, proc.stderr):
            if f:
                f.close()

    def connect(self):
        conn = socket.create_connection(("127.0.0.1", self.port))
        self.addCleanup(conn.close)
        return conn

    def test_frames_pass_unchanged_and_a_partial_frame_is_dropped(self):
        cases = [
            ("", ""),                   # empty model and targets, as the station may pass
            ("yolo.pt", "bird,cat"),
        ]
        for model, targets in cases:
            with self.subTest(model=model, targets=targets):
                proc = self.start("--model", model, "--targets", targets)
                conn = self.connect()
                sent = [frame(7, 0), frame(200, 1)]
                send_meanwhile(conn, b"".join(sent) + frame(9)[: FRAME // 2], close=True)
                got = read_exactly(proc.stdout.fileno(), 2 * FRAME)
                self.assertEqual(got, b"".join(sent))
                # The half frame never comes out: the next bytes are those of a new connection.
                conn = self.connect()
                send_meanwhile(conn, frame(42, 2))
                self.assertEqual(read_exactly(proc.stdout.fileno(), FRAME), frame(42, 2))

    def test_frames_of_two_connections_never_interleave(self):
        proc = self.start()
        per_connection = 6
        senders = []
        for fill in (1, 2):
            payload = b"".join(frame(fill, i) for i in range(per_connection))
            senders.append(send_meanwhile(self.connect(), payload))
        counts = {1: 0, 2: 0}
        next_index = {1: 0, 2: 0}
        for _ in range(2 * per_connection):
            got = read_exactly(proc.stdout.fileno(), FRAME)
            self.assertEqual(len(got), FRAME)
            fill = got[FRAME - 1]
            self.assertIn(fill, counts)
            self.assertEqual(got, frame(fill, next_index[fill]))
            next_index[fill] += 1
            counts[fill] += 1
        for t in senders:
            t.join()
        self.assertEqual(counts, {1: per_connection, 2: per_connection})

    def test_ends_when_its_output_is_closed(self):
        proc = self.start()
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=PATIENCE), 0)

    def test_ends_when_its_parent_dies(self):
        # A parent that starts the forwarder, tells us its pid, and is then killed outright;
        # the forwarder's output stays open (we hold the reading end), so only the parent's
        # death can end it.
        port = free_port()
        out_r, out_w = os.pipe()
        self.addCleanup(os.close, out_r)
        parent_code = (
            "import subprocess, sys, time\n"
            "p = subprocess.Popen([sys.executable, %r, '--port', '%d'], stderr=subprocess.DEVNULL)\n"
            "print(p.pid, flush=True)\n"
            "time.sleep(600)\n" % (FORWARDER, port))
        parent = subprocess.Popen([sys.executable, "-c", parent_code],
                                  pass_fds=(out_w,), stderr=subprocess.DEVNULL,
                                  # the forwarder inherits this pipe as its standard output
                                  preexec_fn=lambda: os.dup2(out_w, 1))
        os.close(out_w)
        self.addCleanup(self.stop, parent)
        # stdout of the parent is the pipe we hold, so its pid line arrives there.
        pid = int(os.read(out_r, 64).split()[0])
        self.assertTrue(alive(pid))
        # Killed once the forwarder is up, as a station would be.
        self.assertTrue(wait_until(lambda: port_open(port)))
        parent.send_signal(signal.SIGKILL)
        parent.wait()
        self.assertTrue(wait_until(lambda: not alive(pid)), "forwarder %d outlived its parent" % pid)

    def test_command_line_failures(self):
        cases = [
            ([], 2),                                        # --port is required
            (["--port", "x"], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, FORWARDER] + args, capture_output=True)
                self.assertEqual(r.returncode, status)
                self.assertIn(b"--port", r.stderr)

    def test_port_in_use_fails_with_status_1(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            r = subprocess.run([sys.executable, FORWARDER, "--port", str(port)],
                               capture_output=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"cannot listen on 127.0.0.1:%d" % port, r.stderr)


if __name__ == "__main__":
    unittest.main()
