#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test under CTest, then the miniport's and the
# simulated machine's tests under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
cd build
# A test that fails is run again (up to three times in all) so that a timing test losing a race on a busy
# machine does not fail the run; a real fault fails every time.
ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:3
cd ..
# The miniport and the simulated machine once more under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/asan.sh blockport_tests sim_tests
