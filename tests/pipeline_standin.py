"""Stand-in for the two programs of the camera pipeline, "python3" (running the forwarder) and
"ffmpeg", for black-box tests of the station. A test installs this file under both names, first
on the station's PATH, with a first line naming the real interpreter.

Everything happens in the folder $STANDIN_DIR, per program name <name>:
  <name>.plan    one line per invocation (the last line repeats): a mode and key=value options
      run                      idle until killed
      exit status=N after=S    exit with status N after S seconds; with linger=1 it first
                               starts a process that holds its standard streams until the
                               station ends (a worker left behind)
      stream                   write bytes to standard output without end
      stall                    never read standard input
      drain                    read standard input to its end, then exit 0
      read-exit bytes=N status=S   read N bytes of standard input, then exit with status S
    and with any mode: term=ignore (note SIGTERM and go on; by default SIGTERM ends it).
  <name>.runs    one line per invocation so far
  <name>.events  JSON lines: start (run, pid, argv, blocked signals), signal, full (the pipe on
                 its standard output or input is full), linger (child: the left-behind
                 process), exit, stdin-end
Standard error gets "<name> stand-in run <n>: started"; the ffmpeg stand-in also writes
"<name> stand-in run <n>: stdout" to standard output. Each ends when its parent dies.
"""

import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

NAME = os.path.basename(sys.argv[0])
DIR = os.environ["STANDIN_DIR"]
CHUNK = 4096


def path(suffix):
    return os.path.join(DIR, NAME + suffix)


def append(suffix, line):
    fd = os.open(path(suffix), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def take_run_number():
    try:
        with open(path(".runs")) as f:
            n = sum(1 for _ in f)
    except FileNotFoundError:
        n = 0
    append(".runs", str(os.getpid()))
    return n


RUN = take_run_number()


def event(kind, **fields):
    fields.update(run=RUN, pid=os.getpid(), event=kind, t=time.time())
    append(".events", json.dumps(fields))


def plan():
    try:
        with open(path(".plan")) as f:
            lines = [l.split() for l in f if l.strip()]
    except FileNotFoundError:
        lines = []
    words = lines[min(RUN, len(lines) - 1)] if lines else ["run"]
    return words[0], dict(w.split("=", 1) for w in words[1:])


def pipe_full(fd):
    """Whether the pipe behind fd holds as many bytes as it can take."""
    try:
        pending = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        return pending >= fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
    except OSError:
        return False


def note_when_full(fd):
    def watch():
        while not pipe_full(fd):
            time.sleep(0.01)
        event("full", fd=fd)
    threading.Thread(target=watch, daemon=True).start()


def end_with_parent():
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


def leave_worker_behind():
    """Starts a process that inherits the standard streams and outlives this program; it ends
    when the station (this program's parent) is gone, or when the test kills it."""
    code = ("import os, time\n"
            "while True:\n"
            "    time.sleep(0.2)\n"
            "    try:\n"
            "        os.kill(%d, 0)\n"
            "    except OSError:\n"
            "        break\n" % os.getppid())
    worker = subprocess.Popen([sys.executable, "-c", code])
    event("linger", child=worker.pid)


def on_term(options):
    def handler(sig, _frame):
        event("signal", sig=sig)
        if options.get("term") != "ignore":
            signal.signal(sig, signal.SIG_DFL)
            os.kill(os.getpid(), sig)
    signal.signal(signal.SIGTERM, handler)


def read_bytes(limit):
    got = 0
    while limit is None or got < limit:
        data = os.read(0, CHUNK if limit is None else min(CHUNK, limit - got))
        if not data:
            break
        got += len(data)
    return got


def idle():
    while True:
        time.sleep(3600)


def main():
    mode, options = plan()
    on_term(options)
    end_with_parent()
    blocked = sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, []))
    event("start", argv=sys.argv[1:], blocked=blocked, mode=mode)
    sys.stderr.write("%s stand-in run %d: started\n" % (NAME, RUN))
    sys.stderr.flush()
    if NAME == "ffmpeg":
        sys.stdout.write("%s stand-in run %d: stdout\n" % (NAME, RUN))
        sys.stdout.flush()

    if mode == "exit":
        if options.get("linger") == "1":
            leave_worker_behind()
        time.sleep(float(options.get("after", "0")))
        status = int(options.get("status", "0"))
        event("exit", status=status)
        os._exit(status)
    if mode == "stream":
        note_when_full(1)
        chunk = b"\x5a" * CHUNK
        while True:
            os.write(1, chunk)
    if mode == "stall":
        note_when_full(0)
        idle()
    if mode == "drain":
        got = read_bytes(None)
        event("stdin-end", bytes=got)
        os._exit(0)
    if mode == "read-exit":
        read_bytes(int(options["bytes"]))
        status = int(options.get("status", "1"))
        event("exit", status=status)
        os._exit(status)
    idle()


main()
