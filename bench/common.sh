# Shared by the benchmarks' run.sh: source it.
#   free_port                       prints a TCP port that is free on the loopback address now
#   station_settings <work> <port>  writes <work>/settings.yaml and <work>/rozize.yaml: a station
#                                   on <port> with one camera nobody reaches, a free pipeline
#                                   port, and a rozize that never answers (its logins fail and
#                                   are only logged)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

station_settings() {
  local work=$1 port=$2
  printf 'port: %s\nuser: bench\npass: bench\ntimeout: 1\n' "$(free_port)" >"$work/rozize.yaml"
  cat >"$work/settings.yaml" <<YAML
port: $port
work_dir: data
storage: store
rozize: $work/rozize.yaml
pipeline:
  port: $(free_port)
  cameras:
    - node: 1
      name: bench
      url: rtsp://127.0.0.1:1/none
YAML
}
