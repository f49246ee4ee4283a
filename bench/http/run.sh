#!/usr/bin/env bash
# Load test of the application's HTTP server, run as the application runs it (server manager,
# GLib main loop), beside nginx serving the same bytes as static files, in the same run:
# /api/devices with 100 devices, and /. Prints requests per second of both, the ratio, and
# the longest stall of the main loop while each route was under load. Then hostile clients
# (hostile.py): what the server holds after endless chunk lines, and how long an ordinary
# request waits beside readers that never read. Loopback only.
#
#   bench/http/run.sh <bench build dir>      (needs wrk, nginx, curl, python3)
set -euo pipefail

build=$(cd "${1:-build/bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
server_bin="$build/bench/http/http_bench_server"
duration=${BENCH_DURATION:-8s}
connections=${BENCH_CONNECTIONS:-16}
threads=${BENCH_THREADS:-2}
# The application's thread pool (src/app/ui/main.cpp); nginx gets as many workers, so that
# both sides have the same number of cores to spend.
pool_threads=${BENCH_POOL_THREADS:-4}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench/http: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$server_bin" ] || { echo "bench/http: $server_bin not built" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A port that nothing listens on at the moment, above the kernel's range for outgoing
# connections (32768-60999), whose closed connections could still hold it.
free_port() {
  local port
  while :; do
    port=$((61000 + RANDOM % 4500))
    (: </dev/tcp/127.0.0.1/$port) 2>/dev/null || { echo "$port"; return; }
  done
}
wait_for() {
  for _ in $(seq 100); do curl -fs -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "bench/http: nothing answers at $1" >&2
  return 1
}

ours=$(free_port)
"$server_bin" "$ours" "$source_dir/assets" 100 "$pool_threads" >/dev/null 2>"$work/stalls" &
server_pid=$!
wait_for "http://127.0.0.1:$ours/api/devices"

# nginx gets the very bytes our server sends.
mkdir -p "$work/root/api" "$work/logs"
curl -fs "http://127.0.0.1:$ours/api/devices" -o "$work/root/api/devices"
curl -fs "http://127.0.0.1:$ours/" -o "$work/root/index.html"
theirs=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes $pool_threads;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html html; application/json json; }
  server {
    listen 127.0.0.1:$theirs;
    root $work/root;
    location = /api/devices { default_type application/json; }
  }
}
CONF
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
[ -n "$user_line" ] && sed -i "1i $user_line" "$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$theirs/api/devices"

echo "devices JSON: $(wc -c < "$work/root/api/devices") bytes; index.html: $(wc -c < "$work/root/index.html") bytes"
echo "wrk -t$threads -c$connections -d$duration; our pool: $pool_threads threads; nginx: $pool_threads workers"
rate() {
  wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ { print $2 }'
}
printf '%-14s %14s %14s %8s %18s\n' path "ours req/s" "nginx req/s" ratio "main-loop stall"
for path in /api/devices /; do
  kill -USR1 "$server_pid"
  a=$(rate "http://127.0.0.1:$ours$path")
  kill -USR2 "$server_pid"
  sleep 0.2
  stall=$(tail -1 "$work/stalls" | awk '{ print $4 " ms" }')
  b=$(rate "http://127.0.0.1:$theirs$path")
  printf '%-14s %14s %14s %8s %18s\n' "$path" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }')" "$stall"
done

# Hostile clients: endless chunk lines, and readers that never read (fresh servers of their own).
python3 "$here/hostile.py" "$server_bin" "$source_dir/assets" "$pool_threads"
