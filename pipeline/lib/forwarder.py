#!/usr/bin/env python3
"""The station's frame forwarder: takes raw rgb24 1280x720 frames from the camera pullers on a
loopback TCP port and writes them unchanged to standard output, whole frame by whole frame, for
the station to copy into its HLS encoder. No detection: --model and --targets are accepted and
ignored.

It runs until it is killed, and ends by itself when its standard output goes away or its parent
(the station) dies, so a station that is killed outright leaves no forwarder holding the port.
Diagnostics go to standard error, which the station logs as "python.output".

Python standard library only.
"""

import argparse
import os
import select
import socket
import sys
import threading
import time

FRAME_BYTES = 1280 * 720 * 3
WATCH_INTERVAL = 0.5


def log(text):
    sys.stderr.write("forwarder: %s\n" % text)
    sys.stderr.flush()


class FrameSink:
    """Standard output, written one whole frame at a time so that frames of several
    connections never interleave."""

    def __init__(self, fd):
        self.fd = fd
        self.lock = threading.Lock()

    def write(self, frame):
        with self.lock:
            view = memoryview(frame)
            while view:
                n = os.write(self.fd, view)
                view = view[n:]


def read_frame(conn, buf):
    """Fills buf with one frame from conn; False when the connection ends first."""
    view = memoryview(buf)
    got = 0
    while got < len(buf):
        n = conn.recv_into(view[got:])
        if n == 0:
            return False
        got += n
    return True


def serve_connection(conn, peer, sink):
    frames = 0
    buf = bytearray(FRAME_BYTES)
    try:
        with conn:
            while read_frame(conn, buf):
                sink.write(buf)
                frames += 1
    except BrokenPipeError:
        log("standard output closed")
        os._exit(0)
    except OSError as e:
        log("connection %s:%d: %s" % (peer[0], peer[1], e))
    log("connection %s:%d closed after %d frames" % (peer[0], peer[1], frames))


def output_gone(fd):
    """True once nobody reads standard output any more (a pipe without readers polls as
    an error)."""
    poller = select.poll()
    poller.register(fd, 0)
    return any(ev & (select.POLLERR | select.POLLNVAL) for _, ev in poller.poll(0))


def watch(parent, out_fd):
    """Ends the process when the parent dies or standard output goes away."""
    while True:
        time.sleep(WATCH_INTERVAL)
        if os.getppid() != parent:
            os._exit(0)
        if output_gone(out_fd):
            os._exit(0)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True, help="loopback TCP port for frames")
    parser.add_argument("--model", default="", help="accepted and ignored")
    parser.add_argument("--targets", default="", help="accepted and ignored")
    args = parser.parse_args(argv)

    parent = os.getppid()
    out_fd = sys.stdout.fileno()
    sink = FrameSink(out_fd)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", args.port))
    except OSError as e:
        log("cannot listen on 127.0.0.1:%d: %s" % (args.port, e))
        return 1
    listener.listen(8)
    threading.Thread(target=watch, args=(parent, out_fd), daemon=True).start()
    log("listening on 127.0.0.1:%d" % args.port)

    while True:
        conn, peer = listener.accept()
        threading.Thread(target=serve_connection, args=(conn, peer, sink), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
