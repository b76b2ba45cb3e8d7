# Shared by the run.sh of benchmarks that compare against nginx: source it, then call
#   nginx_start <work folder> <port> <http-level directives and server locations>
#   wrk_rate <wrk arguments...>    prints "<requests/s> <MB/s>" of one wrk run
# nginx_start sets nginx_pid; the caller kills it when done.

# nginx gets as many worker processes as there are cores, since our server may use every core
# with its thread per connection; workers run as the current user so they can read the files.
nginx_start() {
  local work=$1 port=$2 body=$3
  mkdir -p "$work"
  cat >"$work/nginx.conf" <<CONF
user $(id -un) $(id -gn);
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port;
$body
  }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
}

wrk_rate() {
  wrk "$@" | awk '
    /^Requests\/sec:/ { rps = $2 }
    /^Transfer\/sec:/ {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v)
      f = (unit == "GB") ? 1024 : (unit == "MB") ? 1 : (unit == "KB") ? 1 / 1024 : 1 / 1048576
      mbs = v * f
    }
    END { printf "%.0f %.1f\n", rps, mbs }'
}
