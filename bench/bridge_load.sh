#!/usr/bin/env bash
# The page bridge of a built program, measured on loopback: builds nothing.
#
#   bench/bridge_load.sh [build dir] [program]
#
# Starts the program in browser mode with a private data folder and prints
#  1. a keyed call's p50/p99 while 200 connections drip their head and 200
#     sit idle (bench_bridge_load latency);
#  2. CPU per keyed call (the program's utime+stime over the run) and wrk's
#     p50/p99, beside nginx serving a small file to the same wrk in the
#     same run, on one connection and on sixteen;
#  3. resident size idle, after fifty 10 MB bodies and after two hundred
#     save_settings calls with a 2 MB logo;
#  4. a keyed call's latency on a new connection beside 1,100 idle keyless
#     connections, with a second program started under a limit of 1,024
#     descriptors, soft and hard (bench_bridge_load exhaust).
# Needs nginx and wrk (Debian packages of the same names).
set -euo pipefail
source "$(dirname "$0")/program.sh"

build=$(cd "${1:-build}" && pwd)
program=${2:-$build/src/shell/vorell-vade}
tool=${BENCH_TOOL:-$build/bench/bench_bridge_load}
seconds=${BENCH_SECONDS:-5}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp"/{www,nginx}
start_program 100

rss() { awk '/VmRSS/ {printf "%.1f MB", $2 / 1024}' "/proc/$1/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

sleep 3
echo "resident size idle (browser mode, no window): $(rss "$vade")"
# The program spends CPU while idle too (the mixer's clock); measured here
# so CPU per call can also be given without it.
idle_before=$(ticks "$vade")
sleep 5
idle_ticks=$(( $(ticks "$vade") - idle_before ))
echo "idle CPU: $idle_ticks ticks in 5 s"

# nginx on a free port, one process, serving a two-byte file like the answer.
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{}' > "$tmp/www/s.json"
cat > "$tmp/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $tmp/nginx/error.log;
pid $tmp/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server { listen 127.0.0.1:$nport; root $tmp/www; }
}
EOF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
pids+=("$nginx_pid")
sleep 0.5

cat > "$tmp/call.lua" <<EOF
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Vade-Key"] = "$key"
EOF

# wrk run against one server; prints CPU per request and the latencies.
measure() {
  local label=$1 pid=$2 conns=$3 target=$4 idle=0
  shift 4
  [[ "$pid" == "$vade" ]] && idle=$((idle_ticks * seconds / 5))
  local before after
  before=$(ticks "$pid")
  wrk -t1 -c"$conns" -d"${seconds}s" --latency "$@" "$target" > "$tmp/wrk" 2>&1
  after=$(ticks "$pid")
  local requests p50 p99
  requests=$(awk '/requests in/ {print $1}' "$tmp/wrk")
  p50=$(awk '$1 == "50%" {print $2}' "$tmp/wrk")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk")
  awk -v l="$label" -v c="$conns" -v r="$requests" -v t=$((after - before)) -v i="$idle" -v hz="$hz" -v p50="$p50" -v p99="$p99" \
    'BEGIN { printf "%-28s c=%-3d %8d requests  %6.2f us CPU/request (%6.2f without idle CPU)  p50 %s  p99 %s\n", l, c, r, t * 1e6 / hz / r, (t - i) * 1e6 / hz / r, p50, p99 }'
}

for conns in 1 16; do
  measure "nginx small file" "$nginx_pid" "$conns" "http://127.0.0.1:$nport/s.json"
  measure "bridge keyed get_status" "$vade" "$conns" "http://127.0.0.1:$port/ipc/get_status" -s "$tmp/call.lua"
done
measure "bridge index.html (br)" "$vade" 16 "http://127.0.0.1:$port/" -H "Accept-Encoding: gzip, deflate, br"
measure "bridge index.html (plain)" "$vade" 16 "http://127.0.0.1:$port/"
printf 'x' > "$tmp/www/index.html"
cp "$(dirname "$0")/../ui/index.html" "$tmp/www/index.html" 2>/dev/null || true
measure "nginx index.html (plain)" "$nginx_pid" 16 "http://127.0.0.1:$nport/index.html"

"$tool" latency "$port" "$key" "${BENCH_LOAD_SECONDS:-20}" 200 200

echo "resident size after the load: $(rss "$vade")"
"$tool" bodies "$port" "$key" 50 10
sleep 0.5
echo "resident size after fifty 10 MB bodies: $(rss "$vade")"
"$tool" settings "$port" "$key" 200 $((2 << 20))
sleep 0.5
echo "resident size after two hundred save_settings with a 2 MB logo: $(rss "$vade")"

# A second program whose descriptors the idle connections would use up; its
# own folders, since the first one holds its data folder.
tmp_first=$tmp
tmp=$tmp/exhausted
mkdir -p "$tmp"
start_program 100 prlimit --nofile=1024:1024 --
tmp=$tmp_first
"$tool" exhaust "$port" "$key" 1100 50
