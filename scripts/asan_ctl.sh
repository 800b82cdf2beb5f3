#!/usr/bin/env bash
# Builds the client's tests and the client under AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs them; sanitizer reports go to build-asan/asan-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$jobs" --target vorlactl_tests vorlactl
rm -rf build-asan/asan-logs
mkdir -p build-asan/asan-logs
export VORLA_BIN="$PWD/build-asan/bin"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
# Sanitizer reports of the test program and of every process it starts go to files (the tests do not keep
# their children's stderr).
rc=0
ASAN_OPTIONS="log_path=$PWD/build-asan/asan-logs/report ${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="log_path=$PWD/build-asan/asan-logs/report $UBSAN_OPTIONS" \
  build-asan/tests/vorlactl_tests --gtest_brief=1 || rc=$?
if grep -l -E 'ERROR: (Address|Leak)Sanitizer|runtime error' build-asan/asan-logs/* 2>/dev/null; then
  echo "sanitizer reports in the files above" >&2
  exit 1
fi
exit $rc
