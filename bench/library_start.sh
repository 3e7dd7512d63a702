#!/usr/bin/env bash
# Start-up over a DJ-sized library, beside an empty one in the same run:
# builds nothing.
#
#   bench/library_start.sh [build dir] [program] [rounds]
#
# For each data folder (empty; 50,000 songs with a queue naming 20 of
# them) and each round: the time from the program's start to its first
# answered command (get_status, asked again every 5 ms from the moment the
# address is printed), then its resident size (VmRSS) after 3 s of settling
# and its peak (VmHWM). Prints each round and the median of each figure.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
program=${2:-$build/src/shell/vorell-vade}
rounds=${3:-5}
maker=$build/bench/bench_make_library
songs=${BENCH_SONGS:-50000}

dirs=()
cleanup() {
  for d in "${dirs[@]}"; do rm -rf "$d"; done
}
trap cleanup EXIT

# One start: prints "<ms to first answer> <VmRSS kB> <VmHWM kB>". The
# address is read as it is printed and get_status asked from then on.
one_start() {
  local library=$1
  tmp=$(mktemp -d)
  dirs+=("$tmp")
  mkdir -p "$tmp"/{home,data,config,runtime}
  chmod 700 "$tmp/runtime"
  echo "autospawn = no" > "$tmp/client.conf"
  if [[ $library -gt 0 ]]; then "$maker" "$tmp/data/dar.uduri.vozadazi" "$library" 20; fi
  env -i PATH="$PATH" HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
    XDG_RUNTIME_DIR="$tmp/runtime" PULSE_CLIENTCONFIG="$tmp/client.conf" LANG=C.UTF-8 \
    python3 - "$program" <<'PY'
import os, subprocess, sys, time, urllib.parse, urllib.request
t0 = time.monotonic()
child = subprocess.Popen([sys.argv[1], "--no-window", "--port", "0"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
line = child.stdout.readline().decode()
url = line.split()[-1]
base, key = url.split("/#k=")
# Percent-encoded as the page sends it: the program decodes escapes in the
# header, and a key may hold "%" and two hex digits.
key = urllib.parse.quote(urllib.parse.unquote(key), safe="")
while True:
    req = urllib.request.Request(base + "/ipc/get_status", data=b"{}", method="POST",
                                 headers={"X-Vade-Key": key, "Content-Type": "application/json"})
    try:
        urllib.request.urlopen(req, timeout=30).read()
        break
    except Exception:
        time.sleep(0.005)
t1 = time.monotonic()
with open(f"/proc/{child.pid}/stat") as f:
    fields = f.read().rsplit(")", 1)[1].split()
cpu_ms = (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")
time.sleep(3)
status = {}
with open(f"/proc/{child.pid}/status") as f:
    for l in f:
        k, _, v = l.partition(":")
        status[k] = v.split()[0] if v.split() else ""
print(round((t1 - t0) * 1000), cpu_ms, status["VmRSS"], status["VmHWM"])
child.kill()
child.wait()
PY
  rm -rf "$tmp"
}

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

for library in 0 "$songs"; do
  results=()
  for r in $(seq "$rounds"); do
    line=$(one_start "$library")
    results+=("$line")
    read -r ms cpu rss hwm <<< "$line"
    echo "library of $library songs, round $r: first answer after $ms ms ($cpu ms CPU), VmRSS $((rss / 1024)) MB, VmHWM $((hwm / 1024)) MB"
  done
  ms=$(printf '%s\n' "${results[@]}" | awk '{print $1}' | median)
  cpu=$(printf '%s\n' "${results[@]}" | awk '{print $2}' | median)
  rss=$(printf '%s\n' "${results[@]}" | awk '{print $3}' | median)
  hwm=$(printf '%s\n' "${results[@]}" | awk '{print $4}' | median)
  echo "library of $library songs, median of $rounds: first answer after $ms ms ($cpu ms CPU), VmRSS $((${rss%.*} / 1024)) MB, VmHWM $((${hwm%.*} / 1024)) MB"
done
