#!/usr/bin/env bash
# Runs the management-plane soak (tests/soak/mgmt_soak.cc) for longer than the test suite does:
#   scripts/mgmt_soak.sh SEED DURATION_SECONDS [more mgmt_soak arguments, e.g. --verbose]
# The run ends after the step that is running when the duration is over; on a fault it prints the seed, the
# step and the action log, exit code 1.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/mgmt_soak.sh SEED DURATION_SECONDS [mgmt_soak arguments]" >&2
  exit 2
fi
seed=$1
duration=$2
shift 2
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${JOBS:-4}" --target mgmt_soak >/dev/null
export VORLA_BIN="$PWD/build/bin"
exec build/tests/mgmt_soak --seed "$seed" --duration "$duration" "$@"
