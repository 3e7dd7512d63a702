#!/usr/bin/env bash
# The whole program on air, measured: builds nothing.
#
#   bench/on_air.sh [build dir] [program]
#
# Starts a private icecast2 on loopback and the program in browser mode with
# a private data folder and no audio server (the mixer runs on its own
# clock), loads two generated tracks into decks A and B, plays both and
# broadcasts at 128 kbit/s for BENCH_SECONDS (120) seconds. In the same
# run the peer, ffmpeg, plays the same two files in real time (-re each),
# mixes them (amix) and sends them with libmp3lame at 128 kbit/s to another
# mount of the same server. Prints both CPU seconds (utime + stime) per
# minute of audio over the same window, their ratio (target: at most 0.8),
# the program's wake-ups per second summed over its threads (voluntary and
# involuntary context switches; target: at most 100) with the busiest
# threads, and its peak resident size (VmHWM; target under 80 MB).
# BENCH_BUSY=1 keeps every core busy with a spinning loop for the run.
# BENCH_ARCHIVE=1 also records the show into a private archive folder.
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

# The peer starts first, so it is in its steady state when the window opens.
peer_mount=/peer
ffmpeg -v error -nostdin -re -i "$tmp/a.mp3" -re -i "$tmp/b.mp3" \
  -filter_complex amix=inputs=2 -ar 48000 -ac 2 -c:a libmp3lame -b:a 128k \
  -content_type audio/mpeg -f mp3 "icecast://source:bench-source@127.0.0.1:$iport$peer_mount" \
  > "$tmp/peer.out" 2>&1 &
peer=$!
pids+=("$peer")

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
# Context switches of every thread of a process: "tid name count" lines.
switches() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '/^Name:/ {n = $2} /^voluntary_ctxt_switches/ {v = $2}
      /nonvoluntary_ctxt_switches/ {i = $2} END {print tid, n, v + i, v}' "$t/status" 2> /dev/null || true
  done
}

if [ "${BENCH_BUSY:-0}" = 1 ]; then
  for _ in $(seq "$(nproc)"); do
    bash -c 'while :; do :; done' &
    pids+=("$!")
  done
  echo "busy: a spinning loop on each of $(nproc) cores"
fi

sleep 2
if ! kill -0 "$peer" 2> /dev/null; then
  echo "the peer did not start:" >&2
  cat "$tmp/peer.out" >&2
  exit 1
fi
echo "on air to icecast2 at 128 kbit/s, decks A and B playing, for $seconds s; peer: ffmpeg -re, amix, libmp3lame"
t0=$(ticks "$vade")
p0=$(ticks "$peer")
switches "$vade" > "$tmp/sw0"
switches "$peer" > "$tmp/psw0"
b0=$(bytes)
start=$(date +%s%N)
sleep "$seconds"
t1=$(ticks "$vade")
p1=$(ticks "$peer")
switches "$vade" > "$tmp/sw1"
switches "$peer" > "$tmp/psw1"
b1=$(bytes)
elapsed=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN {print (b - a) / 1e9}')
status=$(call get_status)
decks=$(call mixer_status | grep -o '"playing":[a-z]*' | head -2 | tr '\n' ' ')

awk -v t="$((t1 - t0))" -v p="$((p1 - p0))" -v hz="$hz" -v s="$elapsed" 'BEGIN {
  printf "program CPU: %.2f s over %.1f s = %.2f CPU seconds per minute of audio\n",
    t / hz, s, t / hz * 60 / s
  printf "peer CPU:    %.2f s over %.1f s = %.2f CPU seconds per minute of audio\n",
    p / hz, s, p / hz * 60 / s
  if (p > 0) printf "ratio program / peer: %.2f (target <= 0.8)\n", t / p }'
# Wake-ups per thread over the window; threads born in it count from zero.
wakeups() {
  awk -v s="$elapsed" -v top="$3" '
    FNR == NR {before[$1] = $3; vbefore[$1] = $4; next}
    {d = $3 - before[$1]; total += d; n[$2] += d; v[$2] += $4 - vbefore[$1]; threads[$2]++}
    END {
      printf "%.0f wake-ups per second", total / s
      if (top) {
        printf " (target <= 100); busiest threads:\n"
        for (k in n) printf "  %-16s %7.1f /s  (%.1f of them voluntary; %d threads)\n",
          k, n[k] / s, v[k] / s, threads[k] | "sort -k2 -nr | head -8"
      } else printf "\n"
    }' "$1" "$2"
}
echo -n "program: "; wakeups "$tmp/sw0" "$tmp/sw1" 1
echo -n "peer:    "; wakeups "$tmp/psw0" "$tmp/psw1" 0
awk '/VmHWM/ {printf "peak resident size: %.1f MB (target < 80)\n", $2 / 1024}' "/proc/$vade/status"
awk '/VmRSS/ {printf "resident size at the end: %.1f MB\n", $2 / 1024}' "/proc/$vade/status"
awk -v n="$((b1 - b0))" -v s="$elapsed" 'BEGIN {printf "sent: %d bytes = %.1f kbit/s\n", n, n * 8 / 1000 / s}'
echo "decks at the end: $decks"
echo "still on air: $(grep -o '"stream":{"state":"[a-z]*"' <<< "$status"), dropped blocks: $(grep -o '"dropped_blocks":[0-9]*' <<< "$status" | cut -d: -f2)"
if [ -n "$archive" ]; then
  echo "archive: $(grep -o '"archive":{"state":"[a-z_]*"' <<< "$status" | cut -d'"' -f6), $(grep -o '"current_bytes":[0-9]*' <<< "$status" | cut -d: -f2) bytes in the current file"
fi
