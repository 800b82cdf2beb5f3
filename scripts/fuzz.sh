#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) in a clang build of their own, build-fuzz/, with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs each for a bounded time over its seed corpus
# (tests/fuzz/seeds/<target>/, read only; new inputs go to a temporary folder). A crash, a leak or a
# sanitizer report fails the run and leaves the input in build-fuzz/findings/.
#   scripts/fuzz.sh [SECONDS_PER_TARGET (default 10)] [TARGET...]   (VORLA_JOBS: parallel compile jobs;
#   VORLA_BUILD_ONLY=1: build only)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(config meta_copy event_catalog led_files event_row)
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
gen=()  # Ninja for a new build folder, as in scripts/build.sh
if [ ! -e build-fuzz/CMakeCache.txt ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_TESTS=OFF -DVORLA_FUZZ=ON \
  -DVORLA_LINE_TABLES=ON >/dev/null
cmake --build build-fuzz -j "${VORLA_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}"
[ "${VORLA_BUILD_ONLY:-0}" = 1 ] && exit 0  # scripts/test.sh builds ahead of the run
mkdir -p build-fuzz/findings
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  echo "fuzz: $t for ${seconds}s"
  # halt_on_error: the first report of either sanitizer ends the run with its input saved.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="build-fuzz/findings/${t}-" "$work" "tests/fuzz/seeds/$t" 2>"build-fuzz/${t}.log" || {
    rc=$?
    tail -n 60 "build-fuzz/${t}.log" >&2
    rm -rf "$work"
    echo "fuzz: $t failed (exit $rc); the input is in build-fuzz/findings/" >&2
    exit 1
  }
  grep -E "^Done [0-9]+ runs" "build-fuzz/${t}.log" | tail -n 1 || true
  rm -rf "$work"
done
