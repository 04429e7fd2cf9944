#!/usr/bin/env bash
# Panel server benchmark. Builds build/bench/panel/panel_bench (the benchmarks are not part of the
# default build), then:
#  1. GET /api/state with the token under wrk on loopback, beside nginx serving a static file of
#     the same size in the same run (one nginx worker: the panel serves on one I/O thread); then
#     the panel again with a new connection for every request.
#  2. The look-up of a connection's owner, timed alone.
#  3. 1,000 open event streams: the server's extra resident memory, the time from one
#     changed() to the last stream receiving its snapshot, and the memory after they all close.
# Usage: bench/panel/run.sh [BUILD_DIR] (default: build/ at the top of the repository)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bench=$build/bench/panel/panel_bench
duration=${DURATION:-10s}
CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja} cmake -S "$root" -B "$build" -DNUBO_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target panel_bench >/dev/null

need=()
command -v wrk >/dev/null || need+=(wrk)
[[ -x /usr/sbin/nginx ]] || need+=(nginx)
if ((${#need[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The panel server; its standard input stays open on a fifo so it keeps serving.
mkfifo "$work/in"
"$bench" serve <"$work/in" >"$work/out" &
pids+=($!)
exec 3>"$work/in"
for _ in $(seq 50); do [[ -s $work/out ]] && break; sleep 0.1; done
read -r line <"$work/out"
port=${line#port=}; port=${port%% *}
token=${line#*token=}
state_url="http://127.0.0.1:$port/api/state"
curl -sf -H "X-Nubo-Token: $token" "$state_url" >"$work/state.json"
size=$(stat -c %s "$work/state.json")

# nginx on a free port, serving a file of the snapshot's size.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/nginx/logs"
head -c "$size" /dev/zero | tr '\0' 'x' >"$work/www/state.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/state.json" >/dev/null && break; sleep 0.1; done

echo "== GET /api/state ($size bytes) vs nginx static file of the same size; wrk -t2 -c32 -d$duration"
rps() { awk '/Requests\/sec/ {print $2}'; }
panel=$(wrk -t2 -c32 -d"$duration" -H "X-Nubo-Token: $token" "$state_url" | tee "$work/wrk-panel" | rps)
# Each connection costs an accept and a look-up of its owner: the same with a new connection
# for every request.
fresh=$(wrk -t2 -c32 -d"$duration" -H "X-Nubo-Token: $token" -H "Connection: close" "$state_url" |
  tee "$work/wrk-fresh" | rps)
static=$(wrk -t2 -c32 -d"$duration" "http://127.0.0.1:$nginx_port/state.json" | tee "$work/wrk-nginx" | rps)
grep -q ' 200 ' <(curl -si -H "X-Nubo-Token: $token" "$state_url") || { echo "panel answered no 200" >&2; exit 1; }
if grep -q "Non-2xx" "$work/wrk-panel" "$work/wrk-nginx" "$work/wrk-fresh"; then
  echo "warning: non-2xx replies:"; grep -H "Non-2xx" "$work/wrk-panel" "$work/wrk-nginx" "$work/wrk-fresh"
fi
printf '  panel (1 I/O thread):   %s requests/s  (latency: %s)\n' "$panel" \
  "$(awk '/Latency/ {print $2" avg, "$4" max"}' "$work/wrk-panel")"
printf '  nginx (1 worker):       %s requests/s  (latency: %s)\n' "$static" \
  "$(awk '/Latency/ {print $2" avg, "$4" max"}' "$work/wrk-nginx")"
printf '  panel, a connection per request: %s requests/s  (latency: %s)\n' "$fresh" \
  "$(awk '/Latency/ {print $2" avg, "$4" max"}' "$work/wrk-fresh")"

echo "== the owner look-up made once per connection"
"$bench" lookup 100000

echo "== 1,000 open event streams"
"$bench" streams 1000 20
