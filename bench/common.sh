# Shared by the benchmarks' run.sh: source it.
#   free_port                       prints a TCP port that is free on the loopback address now
#   status_kb <pid> <field>         prints a size field of /proc/<pid>/status in kB (VmRSS, VmHWM)
#   station_settings <work> <port> [<camera url> <rozize port>]
#                                   writes <work>/settings.yaml and <work>/rozize.yaml: a station
#                                   on <port> with one camera (node 1) and a free pipeline port.
#                                   By default the camera is one nobody reaches and rozize never
#                                   answers (its logins fail and are only logged); given, the
#                                   camera is at <camera url> and rozize on <rozize port> (the
#                                   stand-in, started with the same rozize.yaml, answers there)
#   stop_station                    the EXIT trap of a benchmark that runs a station: kills the
#                                   one whose pid is in $station (when set), removes $work
#   spread <ratio>...               prints "min / median / max" of its arguments
#   paired_rounds <rounds> <goal> <function>
#                                   calls the function once per round, with the round's number;
#                                   it sets `ratio` and `line` (what the round saw). Prints each
#                                   round's line, then the ratios' spread beside the goal text
#                                   (e.g. ">= 0.9"). A failing round ends the script (set -e).

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

status_kb() {
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

station_settings() {
  local work=$1 port=$2 camera=${3:-rtsp://127.0.0.1:1/none} rozize_port=${4:-$(free_port)}
  printf 'port: %s\nuser: bench\npass: bench\ntimeout: 1\n' "$rozize_port" >"$work/rozize.yaml"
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
      url: $camera
YAML
}

stop_station() {
  if [[ -n ${station:-} ]]; then kill "$station" 2>/dev/null || true; wait "$station" 2>/dev/null || true; fi
  rm -rf "${work:?}"
}

spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    printf "%.2f / %.2f / %.2f", v[1], (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2, v[NR] }'
}

paired_rounds() {
  local rounds=$1 goal=$2 fn=$3 round ratios=()
  for ((round = 1; round <= rounds; round++)); do
    "$fn" "$round"
    echo "  round $round: $line"
    ratios+=("$ratio")
  done
  echo "  ratio min / median / max: $(spread "${ratios[@]}") (goal $goal)"
}
