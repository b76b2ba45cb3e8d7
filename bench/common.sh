# Shared by the benchmarks' run.sh: source it.
#   free_port    prints a TCP port that is free on the loopback address now

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
