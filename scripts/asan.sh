#!/usr/bin/env bash
# Builds the given test programs (default: the miniport's, the simulated machine's and the client's)
# under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ and runs them;
# sanitizer reports go to build-asan/asan-logs/. Fails on any report. With VORLA_BUILD_ONLY=1 it only builds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(blockport_tests sim_tests vorlactl_tests)
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
gen=()  # Ninja for a new build folder, as in scripts/build.sh
if [ ! -e build-asan/CMakeCache.txt ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
# Line tables are all a report needs for its files and lines.
cmake -S . -B build-asan "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_SANITIZE=address,undefined \
  -DVORLA_LINE_TABLES=ON >/dev/null
progs=()
for t in "${targets[@]}"; do if [ "$t" = vorlactl_tests ]; then progs+=(vorlactl); fi; done  # runs the client
cmake --build build-asan -j "$jobs" --target "${targets[@]}" "${progs[@]}"
[ "${VORLA_BUILD_ONLY:-0}" = 1 ] && exit 0  # scripts/test.sh builds ahead of the run
rm -rf build-asan/asan-logs
mkdir -p build-asan/asan-logs
export VORLA_BIN="$PWD/build-asan/bin"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp ${LSAN_OPTIONS:-}"
# Reports of the test programs and of every process they start go to files (the tests do not keep their
# children's stderr).
export ASAN_OPTIONS="log_path=$PWD/build-asan/asan-logs/report ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 log_path=$PWD/build-asan/asan-logs/report ${UBSAN_OPTIONS:-}"
# Only the programs built here have their tests listed (the others show as *_NOT_BUILT; the whole-system soaks
# and the install check need every program, so they run in the main build only). A timing test that
# loses a race on a busy machine is run again, as in the main run.
rc=0
ctest --test-dir build-asan -E '_NOT_BUILT$|^(fault|mgmt)_soak|^Install[.]' -j "$jobs" --timeout 600 --repeat until-pass:3 --output-on-failure || rc=$?
if grep -l -E 'ERROR: (Address|Leak)Sanitizer|runtime error' build-asan/asan-logs/* 2>/dev/null; then
  echo "sanitizer reports in the files above" >&2
  exit 1
fi
exit $rc
