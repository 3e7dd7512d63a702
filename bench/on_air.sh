#!/usr/bin/env bash
# The whole program on air, measured: builds nothing.
#
#   bench/on_air.sh [build dir] [program]
#
# Starts a private icecast2 on loopback and the program in browser mode with
# a private data folder and no audio server (the mixer runs on its own
# clock), loads two generated tracks into decks A and B, plays both and
# broadcasts at 128 kbit/s for BENCH_SECONDS (120) seconds. Prints the
# program's CPU seconds (utime + stime) per minute of audio over that time
# and its peak resident size (VmHWM). Target: at most 1.5 CPU seconds per
# minute and under 80 MB. BENCH_ARCHIVE=1 also records the show into a
# private archive folder.
# Needs icecast2, ffmpeg, curl and python3.
set -euo pipefail
source "$(dirname "$0")/program.sh"

build=$(cd "${1:-build}" && pwd)
program=${2:-$build/src/shell/vorell-vade}
seconds=${BENCH_SECONDS:-120}
icecast=/usr/bin/icecast2

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# icecast2 refuses root: started by root it runs as nobody, so its folder
# must be readable and its log folder writable by that user.
ice="$tmp/icecast"
mkdir -p "$ice/log"
chmod 755 "$tmp" "$ice"
run_as=()
if [ "$(id -u)" = 0 ]; then
  chown nobody "$ice/log"
  run_as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi
iport=$(free_port)
cat > "$ice/icecast.xml" <<EOF
<icecast>
  <location>loopback</location>
  <admin>bench@localhost</admin>
  <hostname>127.0.0.1</hostname>
  <limits><clients>10</clients><sources>4</sources><source-timeout>10</source-timeout></limits>
  <authentication>
    <source-password>bench-source</source-password>
    <admin-user>admin</admin-user>
    <admin-password>bench-admin</admin-password>
  </authentication>
  <listen-socket><port>$iport</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>$ice/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot></security>
</icecast>
EOF
chmod 644 "$ice/icecast.xml"
"${run_as[@]}" "$icecast" -c "$ice/icecast.xml" > /dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 150); do
  curl -s -o /dev/null "http://127.0.0.1:$iport/status-json.xsl" && break
  sleep 0.1
done

# Two tracks a little longer than the run, so both decks play throughout.
track_seconds=$((seconds + 60))
ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$track_seconds" \
  -ac 2 -b:a 192k "$tmp/a.mp3"
ffmpeg -v error -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=$track_seconds" \
  -ac 2 -b:a 192k "$tmp/b.mp3"

start_program 600

call() {
  curl -sS --fail-with-body -X POST -H "X-Vade-Key: $key" -H 'Content-Type: application/json' \
    --data "${2:-{\}}" "http://127.0.0.1:$port/ipc/$1"
  echo
}

server='{"server_type":"icecast","host":"127.0.0.1","port":'$iport',"password":"bench-source",'
server+='"username":"source","mount":"/bench","station_name":"Bench FM"}'
archive=
if [ "${BENCH_ARCHIVE:-0}" = 1 ]; then
  archive=',"archive":{"enabled":true,"mode":"vade","folder":"'"$tmp"'/archive/{year}","min_free_gb":0}'
fi
call start_engine '{"broadcast":true,"settings":{"server":'"$server"',"audio":{"input_enabled":false,"bitrate":128}'"$archive"'}}' > /dev/null
call deck_load '{"deck":0,"path":"'"$tmp/a.mp3"'"}' > /dev/null
call deck_load '{"deck":1,"path":"'"$tmp/b.mp3"'"}' > /dev/null
call deck_cmd '{"deck":0,"cmd":"play"}' > /dev/null
call deck_cmd '{"deck":1,"cmd":"play"}' > /dev/null

state() { call get_status | grep -o '"stream":{"state":"[a-z]*"' | sed 's/.*"\([a-z]*\)"$/\1/'; }
for _ in $(seq 100); do [ "$(state)" = vade ] && break; sleep 0.1; done
if [ "$(state)" != vade ]; then
  echo "the program did not go on air:" >&2
  call get_status >&2
  exit 1
fi

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
bytes() { call get_status | grep -o '"bytes_sent":[0-9]*' | head -1 | cut -d: -f2; }
hz=$(getconf CLK_TCK)

echo "on air to icecast2 at 128 kbit/s, decks A and B playing, for $seconds s"
t0=$(ticks "$vade")
b0=$(bytes)
start=$(date +%s%N)
sleep "$seconds"
t1=$(ticks "$vade")
b1=$(bytes)
elapsed=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN {print (b - a) / 1e9}')
status=$(call get_status)
decks=$(call mixer_status | grep -o '"playing":[a-z]*' | head -2 | tr '\n' ' ')

awk -v t="$((t1 - t0))" -v hz="$hz" -v s="$elapsed" 'BEGIN {
  printf "CPU: %.2f s over %.1f s = %.2f CPU seconds per minute of audio (target <= 1.5)\n",
    t / hz, s, t / hz * 60 / s }'
awk '/VmHWM/ {printf "peak resident size: %.1f MB (target < 80)\n", $2 / 1024}' "/proc/$vade/status"
awk '/VmRSS/ {printf "resident size at the end: %.1f MB\n", $2 / 1024}' "/proc/$vade/status"
awk -v n="$((b1 - b0))" -v s="$elapsed" 'BEGIN {printf "sent: %d bytes = %.1f kbit/s\n", n, n * 8 / 1000 / s}'
echo "decks at the end: $decks"
echo "still on air: $(grep -o '"stream":{"state":"[a-z]*"' <<< "$status"), dropped blocks: $(grep -o '"dropped_blocks":[0-9]*' <<< "$status" | cut -d: -f2)"
if [ -n "$archive" ]; then
  echo "archive: $(grep -o '"archive":{"state":"[a-z_]*"' <<< "$status" | cut -d'"' -f6), $(grep -o '"current_bytes":[0-9]*' <<< "$status" | cut -d: -f2) bytes in the current file"
fi
