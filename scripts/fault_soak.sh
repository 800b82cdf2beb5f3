#!/usr/bin/env bash
# Runs the randomized fault soak (tests/soak/) for longer than the test suite does:
#   scripts/fault_soak.sh SEED DURATION_SECONDS [more fault_soak arguments, e.g. --actions write,read,pull]
# Every action kind and level is on unless the arguments say otherwise ("--actions all,-kill": every kind but
# one). The run ends after the step that is running when the duration is over; on a fault it prints the seed,
# the step and the action log, exit code 1.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/fault_soak.sh SEED DURATION_SECONDS [fault_soak arguments]" >&2
  exit 2
fi
seed=$1
duration=$2
shift 2
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${JOBS:-4}" --target fault_soak >/dev/null
export VORLA_BIN="$PWD/build/bin"
exec build/tests/fault_soak --seed "$seed" --duration "$duration" "$@"
