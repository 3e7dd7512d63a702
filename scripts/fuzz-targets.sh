# Sourced by the fuzz scripts of several targets once they have set
# `seeds` (their seed program), `root` (its corpus folder below
# build-fuzz/tests/fuzz/), `all_targets` and `corpus` (each target's corpus
# folder below `root`), with the script's own arguments: [seconds]
# [target ...]. Checks them, builds the targets and the seed program
# (fuzz-build.sh), writes the seeds and runs each target named (all when
# none is) for `seconds` (default 600) over its corpus; exits non-zero when
# one found a failing input.
seconds="${1:-600}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [seconds] [$(IFS='|'; echo "${all_targets[*]}") ...]" >&2
  exit 2
fi
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=("${all_targets[@]}")
fi
for t in "${targets[@]}"; do
  if [[ -z "${corpus[$t]:-}" ]]; then
    echo "unknown target: $t" >&2
    exit 2
  fi
done
source scripts/fuzz-build.sh
build_targets=("$seeds")
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
cmake --build "$dir" -j"$jobs" --target "${build_targets[@]}"

out="$dir/tests/fuzz"
"$out/$seeds" "$out/$root"
status=0
for t in "${targets[@]}"; do
  echo "== $t for $seconds s"
  fuzz_run "$t" "$out/$root/${corpus[$t]}" "$seconds" || status=1
done
exit "$status"
