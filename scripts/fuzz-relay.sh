#!/usr/bin/env bash
# Fuzzes the relay's parsers of outside bytes with libFuzzer: plain
# playlist bodies, HLS playlists, the transport stream demuxer and in-band
# stream metadata, each for a while (default 600 seconds each):
#
#     scripts/fuzz-relay.sh [seconds] [target ...]
#
# Targets: relay_playlist hls_playlist ts_demux icy (all when none is named).
# Builds them optimised, with clang's AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/, writes the seed corpora and
# runs each fuzzer over its own. The corpora grow in build-fuzz/tests/fuzz/
# relay_corpus between runs; a failing input is left in build-fuzz/tests/
# fuzz/ as crash-<hash> (or leak-, timeout-) and the script exits non-zero.
# Replay one with
#     build-fuzz/tests/fuzz/<target>_fuzz <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [seconds] [relay_playlist|hls_playlist|ts_demux|icy ...]" >&2
  exit 2
fi
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(relay_playlist hls_playlist ts_demux icy)
fi
declare -A corpus=([relay_playlist]=playlist_corpus [hls_playlist]=hls_corpus [ts_demux]=ts_corpus [icy]=icy_corpus)
for t in "${targets[@]}"; do
  if [[ -z "${corpus[$t]:-}" ]]; then
    echo "unknown target: $t" >&2
    exit 2
  fi
done
source scripts/fuzz-build.sh
build_targets=(relay_fuzz_seeds)
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
cmake --build "$dir" -j"$jobs" --target "${build_targets[@]}"

out="$dir/tests/fuzz"
"$out/relay_fuzz_seeds" "$out/relay_corpus"
status=0
for t in "${targets[@]}"; do
  echo "== $t for $seconds s"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$out/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/relay_corpus/${corpus[$t]}" || status=1
done
exit "$status"
