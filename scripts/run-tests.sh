#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test: the suite programs, the harness's
# and the platform's own tests, then the platform tests and the suite again under
# ThreadSanitizer and AddressSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 900

# Kernels of the graph tests share counters through volatile accesses on purpose; tsan.supp
# names exactly those functions.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/unit/graph/tsan.supp"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
for sanitizer in thread address; do
  bash scripts/build.sh "build-$sanitizer" -DZOF_SANITIZE="$sanitizer"
  ctest --test-dir "build-$sanitizer" -L 'platform|suite' --output-on-failure -j"$jobs" \
    --timeout 1800
done
