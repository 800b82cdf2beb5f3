#!/usr/bin/env bash
# Builds the given test programs under ThreadSanitizer in build-tsan/ and runs them. The default is the set
# that runs clean: the GPU side with the whole data path on the simulated machine (gpu_tests), the miniport
# (blockport_tests) and the simulated machine itself (sim_tests). The programs that talk gRPC are not worth
# it here: the system's gRPC, abseil and protobuf are not instrumented, so their locks are invisible and
# every handler shows false races. A test whose run shows a report exits with the sanitizer's own code,
# so ctest counts it failed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(gpu_tests blockport_tests sim_tests)
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
export TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export VORLA_BIN="$PWD/build-tsan/bin"
# The whole-system soak and the install check need every program (the server among them): not here.
ctest --test-dir build-tsan -E '_NOT_BUILT$|^fault_soak|^Install[.]' -j "$jobs" --timeout 900 --output-on-failure
