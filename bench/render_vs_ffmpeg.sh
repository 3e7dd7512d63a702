#!/usr/bin/env bash
# The mixer's render (bench_audio_render) against the same work done by one
# ffmpeg filter graph on one thread, on the same two FLAC files in the same
# run: two decks with pitch (speed), three-band EQ and volume, crossfaded;
# then program and monitor each through the ten-band master EQ, compressor
# and limiter; the spectrum's ten band-passes and the master stage with a
# soft clip on the program. Prints both CPU times and their ratio.
#
#   bench/render_vs_ffmpeg.sh [build-dir] [minutes]
set -euo pipefail

build="${1:-build}"
minutes="${2:-10}"
bench="$build/bench/bench_audio_render"
if [[ ! -x "$bench" ]]; then
  echo "no $bench: build with the benchmarks first" >&2
  exit 1
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The same files bench_audio_render makes by itself.
file_seconds="$(awk -v m="$minutes" 'BEGIN { printf "%.6f", m * 60 * 1.1 + 5 }')"
make_flac() {
  local out="$1" f="$2"
  local f3 f15
  f3="$(awk -v f="$f" 'BEGIN { printf "%.6f", f * 3.01 }')"
  f15="$(awk -v f="$f" 'BEGIN { printf "%.6f", f * 1.5 }')"
  ffmpeg -hide_banner -loglevel error -y -f lavfi \
    -i "aevalsrc='0.25*sin(2*PI*$f*t)+0.1*sin(2*PI*$f3*t)+0.05*(random(0)-0.5)|0.25*sin(2*PI*$f15*t)+0.05*(random(1)-0.5)':s=44100:d=$file_seconds" \
    -c:a flac "$out"
}
echo "making two ${file_seconds} s FLAC files with ffmpeg..."
make_flac "$tmp/a.flac" 220.000000
make_flac "$tmp/b.flac" 330.000000

echo "== bench_audio_render"
"$bench" "$tmp/a.flac" "$tmp/b.flac" "$minutes" | tee "$tmp/bench.txt"
ours="$(awk '/^render_cpu_seconds/ { print $2 }' "$tmp/bench.txt")"

# The settings bench_audio_render uses: deck A pitch +0.06, EQ +4/-3/+2 dB;
# deck B pitch -0.04, EQ -6/+2/-2 dB; volume 0.8 (applied squared);
# crossfader 0.4 (gains cos and sin of 0.4 * pi / 2); master EQ gains
# 3 2 1 0 -1 -2 0 1 2 3 dB with the pre-gain of the largest boost; processor
# amount 0.6 (threshold -19.6 dB, ratio 4.2), punch 0.5 (16 ms, 300 ms).
deck_chain() {
  local pitch="$1" low="$2" mid="$3" high="$4" gain="$5"
  printf 'asetrate=%s,aresample=48000:filter_size=4:linear_interp=1,' \
    "$(awk -v p="$pitch" 'BEGIN { printf "%.6f", 44100 * (1 + p) }')"
  printf 'lowshelf=f=120:t=s:w=1:g=%s,equalizer=f=1000:t=q:w=0.9:g=%s,highshelf=f=7000:t=s:w=1:g=%s,' \
    "$low" "$mid" "$high"
  printf 'volume=%s' "$gain"
}
master_eq="volume=$(awk 'BEGIN { printf "%.6f", 10 ^ (-0.6 * 3 / 20) }'),lowshelf=f=45:t=s:w=1:g=3"
bands=(62 125 250 500 1000 2000 4000 8000)
band_gains=(2 1 0 -1 -2 0 1 2)
for i in "${!bands[@]}"; do
  master_eq+=",equalizer=f=${bands[$i]}:t=q:w=1.41:g=${band_gains[$i]}"
done
master_eq+=",highshelf=f=12000:t=s:w=1:g=3"
# Threshold -19.6 dB and makeup 11.95 dB as linear factors; a 6 dB knee
# width is a 3 dB radius.
threshold="$(awk 'BEGIN { printf "%.6f", 10 ^ (-19.6 / 20) }')"
makeup="$(awk 'BEGIN { printf "%.6f", 10 ^ ((1 - 1 / 4.2) * 19.6 * 0.8 / 20) }')"
processor="acompressor=threshold=$threshold:ratio=4.2:knee=3:attack=16:release=300:makeup=$makeup"
processor+=",alimiter=limit=0.8912509:attack=0.1:release=60:level=disabled"
spectrum="pan=mono|c0=0.5*c0+0.5*c1,asplit=10"
for i in $(seq 0 9); do spectrum+="[s$i]"; done
spectrum+=";"
centres=(31 62 125 250 500 1000 2000 4000 8000 16000)
for i in "${!centres[@]}"; do
  spectrum+="[s$i]bandpass=f=${centres[$i]}:t=q:w=1.41,anullsink;"
done

gain_a="$(awk 'BEGIN { printf "%.6f", 0.64 * cos(0.4 * 3.14159265358979 / 2) }')"
gain_b="$(awk 'BEGIN { printf "%.6f", 0.64 * sin(0.4 * 3.14159265358979 / 2) }')"
graph="[0:a]$(deck_chain 0.06 4 -3 2 "$gain_a")[a];"
graph+="[1:a]$(deck_chain -0.04 -6 2 -2 "$gain_b")[b];"
graph+="[a][b]amix=inputs=2:normalize=0:duration=shortest,asplit=2[prog][mon];"
graph+="[mon]$master_eq,$processor,anullsink;"
graph+="[prog]$master_eq,$processor,asplit=2[out][bands];"
graph+="[bands]$spectrum"
graph+="[out]volume=1.0,asoftclip=type=tanh[final]"

echo "== ffmpeg, one filter graph on one thread"
seconds="$(awk -v m="$minutes" 'BEGIN { printf "%.3f", m * 60 }')"
/usr/bin/time -f "%U %S" -o "$tmp/ffmpeg.time" \
  ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -filter_threads 1 \
  -filter_complex_threads 1 -i "$tmp/a.flac" -threads 1 -i "$tmp/b.flac" \
  -filter_complex "$graph" -map "[final]" -t "$seconds" -f null -
theirs="$(awk '{ printf "%.3f", $1 + $2 }' "$tmp/ffmpeg.time")"

echo
echo "CPU seconds for ${minutes} min of program:"
echo "  bench_audio_render (whole process over the render): $ours"
echo "  ffmpeg filter graph (whole run):                    $theirs"
awk -v o="$ours" -v t="$theirs" 'BEGIN {
  if (t > 0) printf "  ratio ours / ffmpeg: %.2f\n", o / t
}'
