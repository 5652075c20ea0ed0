#!/usr/bin/env bash
# Fuzzes every parser of received data: builds the libFuzzer targets of
# fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build/fuzz, replays every stored corpus (seeds and the inputs of past
# crashes), then runs each target for a bounded time, several at once.
#
#   FUZZ_JOBS     targets fuzzed at once (default: the number of CPUs)
#   FUZZ_SECONDS  time per target (default: 180 s of fuzzing in all, shared
#                 out over the rounds that FUZZ_JOBS allows, at most 60 s)
#
# New inputs found along the way stay in build/fuzz/work; an input that
# crashes a target is left in build/fuzz/artifacts and fails the run. Add it
# to fuzz/corpus/<target>/ with a test of the behaviour once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${FUZZ_JOBS:-$(nproc)}
build=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQELRTP_FUZZ=ON -DQELRTP_SANITIZE=address,undefined -DQELRTP_BUILD_TESTS=OFF \
  -DQELRTP_BUILD_BENCH=OFF -DQELRTP_BUILD_EXAMPLES=OFF -DQELRTP_BUILD_TOOLS=OFF >/dev/null
targets=()
for source in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done
# Only the fuzz targets: the shared library is not built for this.
cmake --build "$build" --target "${targets[@]}" make_corpus

rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
seconds=${FUZZ_SECONDS:-$(( 180 / rounds < 60 ? 180 / rounds : 60 ))}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "=== replaying the stored corpora ==="
for target in "${targets[@]}"; do
  seeds=(fuzz/corpus/"$target"/*)
  [ -e "${seeds[0]}" ] || { echo "$target: no stored corpus"; exit 1; }
  "$build/fuzz/$target" "${seeds[@]}" >"$build/$target.replay.log" 2>&1 ||
    { cat "$build/$target.replay.log"; echo "$target: a stored input fails"; exit 1; }
  echo "$target: ${#seeds[@]} inputs pass"
done

echo "=== fuzzing each target for ${seconds}s, $jobs at once ==="
mkdir -p "$build/work" "$build/artifacts"
fuzz_one() {
  local target=$1
  mkdir -p "$build/work/$target"
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=1500 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$build/work/$target" "fuzz/corpus/$target" >"$build/$target.log" 2>&1
}
export -f fuzz_one
export build seconds
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one {}' || status=1

echo "=== results ==="
printf '%-24s %8s %8s %10s\n' target cov ft exec/s
for target in "${targets[@]}"; do
  log="$build/$target.log"
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$log")
  printf '%-24s %8s %8s %10s\n' "$target" "${cov:-?}" "${ft:-?}" "${rate:-?}"
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|does not hold' "$log"; then
    echo "$target: FAILED, see $log"; grep -E 'Test unit written|does not hold|ERROR:' "$log" | head -5
    status=1
  fi
done
exit $status
