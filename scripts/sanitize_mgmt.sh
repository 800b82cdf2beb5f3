#!/usr/bin/env bash
# The management paths with the server and the simulated machine under a sanitizer:
#   scripts/sanitize_mgmt.sh thread|address [SECONDS] [SEED]
# builds vorla_server and vorla_simd under ThreadSanitizer (build-tsan-mgmt/) or AddressSanitizer with UBSan
# (build-asan-mgmt/), the clients and the test programs in build/, and runs them against the sanitized pair:
# the management soak and the fault soak for SECONDS each (default 300), then the whole-system tests of
# creates and deletes under member faults. Reports of every server and machine go to
# build-*-mgmt/reports/; the run fails on any report, and on a test or soak that fails.
#
# Not part of scripts/test.sh: building the server alone under a sanitizer takes as long as CI's whole
# budget allows for everything (README.md gives the times). The clients stay unsanitized: they run
# nothing the server or the machine shares.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
seconds=${2:-300}
seed=${3:-1}
case "$kind" in
  thread) dir=build-tsan-mgmt sanitize=thread ;;
  address) dir=build-asan-mgmt sanitize=address,undefined ;;
  *)
    echo "usage: scripts/sanitize_mgmt.sh thread|address [SECONDS] [SEED]" >&2
    exit 2
    ;;
esac
jobs=${JOBS:-$(nproc)}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# -O1 with line tables only: the sanitizers' advice, and half the compile time of -O2 with full debug data.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_SANITIZE="$sanitize" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$dir" -j "$jobs" --target vorla_server vorla_simd
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target vorlactl vorla_simctl e2e_tests mgmt_soak fault_soak

# The sanitized server and machine beside the plain clients.
bin="$PWD/$dir/mixed-bin"
mkdir -p "$bin"
for p in vorla_server vorla_simd; do ln -sf "$PWD/$dir/bin/$p" "$bin/$p"; done
for p in vorlactl vorla_simctl; do ln -sf "$PWD/build/bin/$p" "$bin/$p"; done
export VORLA_BIN="$bin" VORLA_SOURCE="$PWD"
reports="$PWD/$dir/reports"
rm -rf "$reports"
mkdir -p "$reports"
# gRPC, protobuf and abseil come from Debian, not instrumented: what they do inside (their own locks, their
# allocations handed from thread to thread) is invisible to ThreadSanitizer, and each RPC showed a dozen
# false races between their threads. ignore_noninstrumented_modules leaves out the calls those libraries
# make; our own code, the GPU stand-in included, is checked in full. The crash-trace test sends the server
# SIGSEGV and expects the server's own handler: the sanitizers' stay out (handle_segv=0).
export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 ignore_noninstrumented_modules=1 handle_segv=0 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="log_path=$reports/report handle_segv=0 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 log_path=$reports/report ${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp ${LSAN_OPTIONS:-}"

rc=0
step() {
  local start=$SECONDS
  echo "== $*"
  "$@" || rc=1
  echo "== $(($SECONDS - start)) s: $1"
}
step build/tests/mgmt_soak --seed "$seed" --duration "$seconds"
step build/tests/fault_soak --seed "$seed" --duration "$seconds"
# A signal sent to a server under ThreadSanitizer waits until the thread it lands on makes a call the tool
# intercepts; a thread of the GPU stand-in that spins may hold it long past a test's limits (a clean stop
# that does not come, the crash-trace test's SIGSEGV). The tests are bounded here so the run ends.
step timeout 3600 build/tests/e2e_tests --gtest_filter='AdminFail.*:*StaleMember.*:*TwoPulled.*:*MediumErrorRebuild.*:KilledWithABlockMember.*'
if grep -l -E 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error' "$reports"/* 2>/dev/null; then
  echo "sanitizer reports in the files above" >&2
  exit 1
fi
exit $rc
