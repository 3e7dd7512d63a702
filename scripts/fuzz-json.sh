#!/usr/bin/env bash
# Fuzzes the JSON layer with libFuzzer for a while (default 600 seconds):
#
#     scripts/fuzz-json.sh [seconds]
#
# Builds the fuzz target optimised, with clang's AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/, writes the seed corpus and
# runs the fuzzer over it. The corpus grows in build-fuzz/tests/fuzz/
# json_corpus between runs; a failing input is left there as crash-<hash>
# (or leak-, timeout-) and the script exits non-zero. Replay one with
#     build-fuzz/tests/fuzz/json_fuzz <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi
source scripts/fuzz-build.sh
cmake --build "$dir" -j"$jobs" --target json_fuzz json_fuzz_seeds

out="$dir/tests/fuzz"
"$out/json_fuzz_seeds" "$out/json_corpus"
fuzz_run json "$out/json_corpus" "$seconds"
