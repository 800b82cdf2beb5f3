#!/usr/bin/env bash
# Builds the RPC tests under ThreadSanitizer in build-tsan/ and runs them: the change streams, the
# notifier and the handlers on their gRPC threads must show no data race or lock-order inversion.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target rpc_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" build-tsan/tests/rpc_tests
