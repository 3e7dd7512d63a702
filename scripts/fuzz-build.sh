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
