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

seeds=relay_fuzz_seeds
root=relay_corpus
all_targets=(relay_playlist hls_playlist ts_demux icy)
declare -A corpus=([relay_playlist]=playlist_corpus [hls_playlist]=hls_corpus [ts_demux]=ts_corpus [icy]=icy_corpus)
source scripts/fuzz-targets.sh
