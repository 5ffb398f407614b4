#!/usr/bin/env bash
# Builds the libFuzzer targets (build/fuzz, clang++ with AddressSanitizer and UBSan) and runs
# each for SECONDS (default 60), at most JOBS at a time (default 4). Each target starts from its
# seed corpus (tests/fuzz/corpus/<target>) and grows a working corpus in build/fuzz/corpus; a
# finding stops its target and leaves the input in build/fuzz/artifacts/<target>/.
# Usage: bench/fuzz.sh [SECONDS] [TARGET ...]      e.g. bench/fuzz.sh 600
#        JOBS=2 bench/fuzz.sh 30 base64_fuzz decimal_fuzz
# TIMEOUT (default 60) is libFuzzer's limit in wall-clock seconds for one input: every input of
# these targets takes milliseconds, and a busy machine can stall a process for several seconds.
# Prints the executions of each target and exits non-zero when any target found a fault.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=${JOBS:-4}
command -v clang++ >/dev/null || { echo "fuzz: clang++ is needed (apt-get install clang)" >&2; exit 2; }

build=build/fuzz
cmake -S . -B "$build" -DQOR_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  >/dev/null || exit 2
cmake --build "$build" -j "${BUILD_JOBS:-6}" >/dev/null || { echo "fuzz: build failed" >&2; exit 2; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

run_one() {
  local target=$1
  local corpus="$build/corpus/$target" artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  # A fuzz run of our own may leave a crash input; the seeds come first so it starts from them.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout="${TIMEOUT:-60}" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "tests/fuzz/corpus/$target" \
    >"$build/logs/$target.log" 2>&1
}

mkdir -p "$build/logs"
pids=()
names=()
for target in "${targets[@]}"; do
  [ -x "$build/fuzz/$target" ] || { echo "fuzz: no target $target" >&2; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  echo "fuzz: $target for ${seconds}s"
  run_one "$target" &
  pids+=($!)
  names+=("$target")
done

failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then failed=1; fi
done

printf '%-24s %14s %10s  %s\n' target executions corpus result
for target in "${names[@]}"; do
  log="$build/logs/$target.log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  size=$(ls "$build/corpus/$target" 2>/dev/null | wc -l)
  if grep -q -E 'ERROR: (libFuzzer|AddressSanitizer|UndefinedBehaviorSanitizer)|runtime error|fuzz check failed' "$log"; then
    result="FINDING (see $log)"
    failed=1
  else
    result=ok
  fi
  printf '%-24s %14s %10s  %s\n' "$target" "${runs:-?}" "$size" "$result"
done
exit $failed
