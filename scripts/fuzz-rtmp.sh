#!/usr/bin/env bash
# Fuzzes the RTMP message layer's readers of a server's bytes with
# libFuzzer: the chunk reader (through the chunk layer, with its bounds)
# and AMF0, each for a while (default 600 seconds each):
#
#     scripts/fuzz-rtmp.sh [seconds] [rtmp_chunks|amf0 ...]
#
# Builds them optimised, with clang's AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/, writes the seed corpora and
# runs each fuzzer over its own. The corpora grow in build-fuzz/tests/fuzz/
# rtmp_corpus between runs; a failing input is left in build-fuzz/tests/
# fuzz/ as crash-<hash> (or leak-, timeout-) and the script exits non-zero.
# Replay one with
#     build-fuzz/tests/fuzz/<target>_fuzz <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seeds=rtmp_fuzz_seeds
root=rtmp_corpus
all_targets=(rtmp_chunks amf0)
declare -A corpus=([rtmp_chunks]=chunks_corpus [amf0]=amf0_corpus)
source scripts/fuzz-targets.sh
