#!/usr/bin/env bash
# The main job: sets the machine up, builds the suite and the CPU platform, and runs every suite
# program on the CPU platform, one line per program run and a summary at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build -L suite --output-on-failure -j"$jobs" --timeout 900
