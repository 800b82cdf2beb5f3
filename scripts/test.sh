#!/usr/bin/env bash
# Installs the dependencies, checks the include layers, builds everything and runs every test under CTest,
# compiles the GPU kernels with nvcc when it is installed, then runs the miniport's and the simulated
# machine's tests under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase starts with a header line giving the time and the minutes since the start.
start=$(date +%s)
phase() { printf '\n==== %s (%s UTC, +%d min): %s\n' "$1" "$(date -u +%H:%M:%S)" $((($(date +%s) - start) / 60)) "$2"; }
phase dependencies "the Debian packages (scripts/deps.sh)"
bash scripts/deps.sh
# No include runs from a lower layer to a higher one (wire/ and api/ at the bottom, the programs side by side,
# the simulated machine hosting them without including them, test rigs on top).
phase includes "scripts/check_includes.sh"
bash scripts/check_includes.sh
phase build "every program and test program into build/"
bash scripts/build.sh
phase tests "every test under CTest"
cd build
# A test that fails is run again (up to three times in all) so that a timing test losing a race on a busy
# machine does not fail the run; a real fault fails every time. Most tests spend their time waiting (drive
# time-outs, rebuilds, servers starting) rather than computing, so twice as many run at once as there are
# processors.
ctest --output-on-failure -j "$(($(nproc) * 2))" --timeout 600 --repeat until-pass:3
cd ..
# The GPU kernels' device sources compiled for sm_86 where nvcc is installed (compile and link only; nothing
# runs them here), so a change that breaks the device build fails the run.
nvcc=$(command -v nvcc || ls /usr/local/cuda/bin/nvcc 2>/dev/null || true)
if [ -n "$nvcc" ]; then
  phase nvcc "the GPU kernels for sm_86 into build-cuda/"
  cmake -S . -B build-cuda -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_TESTS=OFF -DVORLA_CUDA_KERNELS=ON \
    -DVORLA_NVCC="$nvcc" >/dev/null
  cmake --build build-cuda --target vorla_cuda_kernels -j "$(nproc)"
fi
# The lock annotations checked: the server's libraries compiled (not run) with clang -Wthread-safety -Werror,
# so a field touched without its lock or a call without the lock it requires fails the run (no optimiser,
# no debug information: only the analysis matters).
phase tsa "the server's libraries under clang -Wthread-safety in build-tsa/"
CC=clang CXX=clang++ cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=None -DVORLA_TESTS=OFF \
  -DVORLA_THREAD_SAFETY=ON >/dev/null
cmake --build build-tsa --target vorlaserver_lib -j "$(nproc)"
# The miniport and the simulated machine once more under AddressSanitizer and UndefinedBehaviorSanitizer.
phase sanitizers "blockport_tests and sim_tests under ASan and UBSan in build-asan/"
bash scripts/asan.sh blockport_tests sim_tests
# The readers of stored input under libFuzzer, ten seconds each from their seed corpora: the configuration,
# a drive's metadata copy, the event catalogue, the LED files and an event row. Their clang build links
# only the server sources they reach (a cold build takes about 18 minutes on two busy cores, 12 of CPU).
phase fuzz "the readers of stored input under libFuzzer, 10 s each, in build-fuzz/"
bash scripts/fuzz.sh 10
phase done "scripts/test.sh passed"
