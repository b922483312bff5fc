#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test in three stages: the suite
# programs, the harness's and the platform's own tests in the plain build, then the platform
# tests and the suite under ThreadSanitizer, then under AddressSanitizer with
# UndefinedBehaviorSanitizer. Each stage writes junit-tests.xml into its build folder; a table of
# all stages ends the run, which fails when any stage had a test that did not pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Kernels of the graph tests share counters through volatile accesses on purpose; tsan.supp
# names exactly those functions.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/unit/graph/tsan.supp"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"

# stage <title> <build folder> <ZOF_SANITIZE value> <ctest label regex or empty for all>
stages=()
stage() {
  local title=$1 dir=$2 sanitize=$3 labels=$4
  printf '\n==== Stage %d: %s (%s) ====\n\n' $((${#stages[@]} + 1)) "$title" "$dir"
  # Benchmarks and the harness's own tests (label harness) belong to the plain build only.
  local plain=ON
  [ -n "$sanitize" ] && plain=OFF
  bash scripts/build.sh "$dir" -DZOF_SANITIZE="$sanitize" -DZOF_BUILD_BENCHMARKS=$plain \
    -DZOF_BUILD_HARNESS_TESTS=$plain
  local selection=()
  [ -n "$labels" ] && selection=(-L "$labels")
  ctest --test-dir "$dir" "${selection[@]}" --output-on-failure -j"$jobs" \
    --output-junit junit-tests.xml 2>&1 | tee "$logs/${#stages[@]}.log" || true
  stages+=("$title")
}

stage "plain build" build "" ""
stage "ThreadSanitizer" build-thread thread 'platform|suite'
stage "AddressSanitizer + UndefinedBehaviorSanitizer" build-address address,undefined \
  'platform|suite'

# From CTest's closing lists, one row per stage: passed, failed, skipped, timed out, crashed
# (killed by a signal) and the tests that did not pass. "Not Run" counts as failed. The row's
# awk fails when the stage had a test that failed, timed out or crashed, or no result at all.
printf '\n==== Summary ====\n\n'
printf '%-46s %7s %7s %8s %10s %8s  %s\n' stage passed failed skipped "timed out" crashed \
  "did not pass"
status=0
for i in "${!stages[@]}"; do
  printf '%-46s ' "${stages[$i]}"
  awk '
    /tests passed, .* tests failed out of/ { total = $NF }
    /^The following tests (FAILED|did not run):/ { listing = 1; next }
    listing && /^\t/ {
      line = $0
      sub(/^[ \t]*[0-9]+ - /, "", line)
      name = line; sub(/ \(.*$/, "", name)
      why = line; sub(/^[^(]*\(/, "", why); sub(/\)$/, "", why)
      if (why == "Failed" || why == "Not Run") failed++
      else if (why == "Skipped" || why == "Disabled") skipped++
      else if (why == "Timeout") timedout++
      else crashed++
      names = names (names ? ", " : "") name " (" why ")"
      next
    }
    { listing = 0 }
    END {
      if (total == "") { print "no result"; exit 1 }
      printf "%7d %7d %8d %10d %8d  %s\n", total - failed - skipped - timedout - crashed,
             failed, skipped, timedout, crashed, names ? names : "-"
      exit (failed + timedout + crashed > 0)
    }' "$logs/$i.log" || status=1
done
exit "$status"
