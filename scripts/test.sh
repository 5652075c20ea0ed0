#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: the plain
# build, then the same suite under AddressSanitizer with UndefinedBehavior-
# Sanitizer, then under ThreadSanitizer, then a bounded fuzzing run of every
# parser. Name the steps to run only those: default, asan, tsan, fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan fuzz)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  if [ "$preset" = fuzz ]; then
    scripts/fuzz.sh
    continue
  fi
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
