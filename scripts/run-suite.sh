#!/usr/bin/env bash
# The main job: sets the machine up, builds the suite and the CPU platform, and runs every suite
# program on the CPU platform, one line per program run and a summary at the end. The results
# are also written as JUnit XML to build/junit-suite.xml.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
ctest --test-dir build -L suite --output-on-failure -j"$(nproc)" --output-junit junit-suite.xml
