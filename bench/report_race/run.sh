#!/usr/bin/env bash
# Usage: run.sh <release build tree> [rounds]
# Reading debug information for a call trace takes tens of megabytes for a few tens of
# milliseconds, while other threads may take the same address space. Each round starts a
# station whose first rozize login fails at once and is reported with its call trace; once the
# debug information read for it has been let go (2 s idle), 40 connections are opened, each
# with the start of a request head, a probe datagram is answered, the station's address-space
# limit is set about 66 MiB above its size, and the heads grow by 16 KiB a field for 3 s. Just
# before, an empty datagram is sent, a failure reported with a call trace of frames not read
# before, so debug information is read again while the heads grow.
# Goal: no round ends the station. The rounds whose datagram report lists its frames are
# counted too (frames are left out when the room to read them is lacking).
set -euo pipefail
source "$(dirname "$0")/../common.sh"
build=$1
rounds=${2:-32}
work=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
python3 - "$build/bin/revevaz" "$work" "$rounds" <<'PY'
import os, resource, socket, subprocess, sys, time

exe, work, rounds = os.path.abspath(sys.argv[1]), sys.argv[2], int(sys.argv[3])

# A probe of the upload protocol: one property set, the operation (tag 1) 0.
PROBE = bytes([1, 1, 0])

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def read_log(d):
    try:
        return open(f"{d}/logs/log", errors="replace").read()
    except OSError:
        return ""

def vm_size_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"): return int(line.split()[1])

deaths, traced = 0, 0
for r in range(1, rounds + 1):
    d = os.path.join(work, str(r)); os.makedirs(d)
    with open(f"{d}/rozize.yaml", "w") as f:
        f.write(f"port: {free_port()}\nuser: bench\npass: bench\ntimeout: 1\n")
    port = free_port()
    with open(f"{d}/settings.yaml", "w") as f:
        f.write(f"port: {port}\nwork_dir: data\nstorage: store\nrozize: {d}/rozize.yaml\n"
                f"pipeline:\n  port: {free_port()}\n  cameras:\n    - node: 1\n      name: bench\n"
                f"      url: rtsp://127.0.0.1:1/none\n")
    err = open(f"{d}/stderr", "w")
    st = subprocess.Popen([exe, "-config", f"{d}/settings.yaml"], cwd=d,
                          stdout=subprocess.DEVNULL, stderr=err)
    for _ in range(500):
        if ": - (" in read_log(d): break
        time.sleep(0.01)
    time.sleep(2.5)
    conns = []
    for _ in range(40):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=1)
            c.setblocking(False)
            c.send(b"GET /api/vod HTTP/1.1\r\nHost: h\r\n")
            conns.append(c)
        except OSError:
            pass
    # A probe answered first: the packet worker has then allocated, as in any station that has
    # taken a datagram, and holds its malloc arena. Its first allocation under the limit would
    # reserve the arena's 64 MiB of address space and leave no room for the reading at all.
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(5)
    udp.sendto(PROBE, ("127.0.0.1", port))
    try:
        udp.recvfrom(2048)
    except OSError:
        pass
    time.sleep(0.3)
    limit = (vm_size_kb(st.pid) + 66 * 1024) * 1024
    resource.prlimit(st.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    udp.sendto(b"", ("127.0.0.1", port))
    field = b"X-Fill: " + b"f" * (16 << 10) + b"\r\n"
    start = time.monotonic()
    while time.monotonic() < start + 3 and st.poll() is None:
        for c in conns:
            try: c.send(field)
            except OSError: pass
        time.sleep(0.01)
    time.sleep(0.5)
    dead = st.poll() is not None
    for c in conns: c.close()
    log = read_log(d)
    at = log.find("datagram holds no property set")
    has_frames = at >= 0 and ": - (" in log[at:]
    if dead:
        deaths += 1
        print(f"  round {r}: ended with {st.returncode}: {open(f'{d}/stderr', errors='replace').read()[-300:]!r}")
    else:
        st.kill()
    st.wait(); udp.close()
    traced += has_frames
print(f"{rounds} rounds: {deaths} deaths; reports with their frames: {traced}; goal: 0 deaths")
PY
