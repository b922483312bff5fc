#!/usr/bin/env bash
# Measures whether the platform tests catch one deliberate fault: applies a patch to this
# checkout, builds the platform tests, runs `ctest -L platform`, and takes the patch back out.
#
#   scripts/mutation-check.sh PATCH [BUILD_DIR]      (BUILD_DIR defaults to build-mutation)
#
# Prints one line "killed", "survived" or "broken" (the patch did not apply or the build failed)
# and exits 0, 1 or 2 accordingly. ZOF_MUTATION_TIMEOUT bounds the test run (seconds, default
# 300): a fault that makes a test hang counts as caught. Keep the patches outside the
# repository, so that they stay a fair measure of tests written later.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
patch=$(realpath "${1:?usage: mutation-check.sh PATCH [BUILD_DIR]}")
build=$(realpath -m "${2:-$root/build-mutation}")
limit=${ZOF_MUTATION_TIMEOUT:-300}
log="$build/mutation.log"

cd "$root"
mkdir -p "$build"
if ! git apply "$patch"; then
  echo broken
  exit 2
fi
trap 'git apply -R "$patch"' EXIT
trap 'exit 130' INT TERM  # so that the patch comes out on these too

{
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    mapfile -t targets < <(ctest --test-dir "$build" -N -L platform |
      sed -n 's/^ *Test *#[0-9]*: //p') &&
    cmake --build "$build" -j3 --target "${targets[@]}"
} >"$log" 2>&1 || {
  echo broken
  exit 2
}

# timeout signals its whole process group, so a hanging test program goes with ctest.
if timeout --kill-after=10 "$limit" ctest --test-dir "$build" -L platform -j3 \
  --output-on-failure >>"$log" 2>&1; then
  echo survived
  exit 1
fi
echo killed
