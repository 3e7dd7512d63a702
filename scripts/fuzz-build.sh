# Sourced by the fuzz scripts: configures build-fuzz/ with clang, its
# AddressSanitizer and UndefinedBehaviorSanitizer and the fuzz targets,
# installing clang first when missing. Sets `dir` and `jobs`; exits when
# clang's libFuzzer is not there.
if ! command -v clang++ >/dev/null 2>&1; then
  scripts/install-deps.sh test
fi

jobs="$(nproc)"
((jobs > 4)) && jobs=4
dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVADE_SANITIZE=ON -DVADE_FUZZ=ON -DVADE_BENCH=OFF >/dev/null
if ! grep -q '^VADE_HAVE_LIBFUZZER:INTERNAL=1$' "$dir/CMakeCache.txt"; then
  echo "clang's libFuzzer is missing (Debian package libclang-rt-14-dev)" >&2
  exit 1
fi

# fuzz_run <target> <corpus folder> <seconds>: runs $dir/tests/fuzz/
# <target>_fuzz over the corpus; a failing input is left in $dir/tests/fuzz/
# as crash-<hash> (or leak-, timeout-) and the call fails.
fuzz_run() {
  local out="$dir/tests/fuzz"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$out/$1_fuzz" -max_total_time="$3" -timeout=10 -print_final_stats=1 -artifact_prefix="$out/" "$2"
}
