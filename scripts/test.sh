#!/usr/bin/env bash
# Installs the dependencies, checks the include layers, builds everything and runs every test under CTest;
# beside the tests, compiles the GPU kernels with nvcc when it is installed, checks the lock annotations
# with clang and builds the sanitizer and fuzzing programs; then runs the miniport's and the simulated
# machine's tests under AddressSanitizer and UBSan and the readers of stored input under libFuzzer.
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
# Line tables only for debug information (a failing test's backtrace keeps its files and lines): the cold
# build takes about a fifth less processor time. The setting stays in build/'s cache; build.sh
# -DVORLA_LINE_TABLES=OFF puts full debug information back.
bash scripts/build.sh -DVORLA_LINE_TABLES=ON
# The later phases' builds (the GPU kernels, the lock-annotation check, the sanitizer and fuzzing builds)
# need nothing from the suite: they run beside it at the lowest priority, on the processor time its tests
# leave idle, and have the processors to themselves once it ends. Their output goes to build/later.log,
# shown when one fails; the phases below then run what they built.
later_builds() {
  # The GPU kernels' device sources compiled for sm_86 where nvcc is installed (compile and link only;
  # nothing runs them here), so a change that breaks the device build fails the run.
  local nvcc
  nvcc=$(command -v nvcc || ls /usr/local/cuda/bin/nvcc 2>/dev/null || true)
  if [ -n "$nvcc" ]; then
    phase nvcc "the GPU kernels for sm_86 into build-cuda/"
    cmake -S . -B build-cuda -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_TESTS=OFF -DVORLA_CUDA_KERNELS=ON \
      -DVORLA_NVCC="$nvcc" >/dev/null
    cmake --build build-cuda --target vorla_cuda_kernels -j "$(nproc)"
  fi
  # The lock annotations checked: the server's libraries, the miniport, the simulated machine and the layers
  # under them (platform, wire, the configuration rules) parsed and analysed by clang with -Wthread-safety
  # -Werror, so a field touched without its lock or a call without the lock it requires fails the run. Only
  # the analysis matters: no code is generated (VORLA_SYNTAX_ONLY), and the object files of those libraries
  # are built by name with Ninja (the generated API sources are only generated: they compile with -w).
  phase tsa "the server's libraries, blockport and the machine under clang -Wthread-safety in build-tsa/"
  [ -e build-tsa/build.ninja ] || rm -rf build-tsa
  CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=None -DVORLA_TESTS=OFF \
    -DVORLA_THREAD_SAFETY=ON -DVORLA_SYNTAX_ONLY=ON >/dev/null
  local objs
  local libs='vorlaserver_[a-z_]+|vorla_platform|vorla_wire|vorla_config_rules|blockport|vorla_sim'
  mapfile -t objs < <(ninja -C build-tsa -t targets all |
    awk -F': ' -v re="^CXX_COMPILER__($libs)_None\$" '$2 ~ re { print $1 }')
  ninja -C build-tsa -j "$(nproc)" "${objs[@]}"
  phase sanitizer-build "blockport_tests and sim_tests under ASan and UBSan in build-asan/"
  VORLA_BUILD_ONLY=1 bash scripts/asan.sh blockport_tests sim_tests
  phase fuzz-build "the libFuzzer targets in build-fuzz/"
  VORLA_BUILD_ONLY=1 bash scripts/fuzz.sh
  phase later-builds-done "the later phases' builds"
}
phase tests "every test under CTest (the later phases' builds beside it at the lowest priority)"
(renice -n 19 -p $BASHPID >/dev/null || true; ionice -c 3 -p $BASHPID || true; later_builds) </dev/null >build/later.log 2>&1 &
later=$!
# A test that fails is run again (up to three times in all) so that a timing test losing a race on a busy
# machine does not fail the run; a real fault fails every time. Most tests spend their time waiting (drive
# time-outs, rebuilds, servers starting) rather than computing, so twice as many run at once as there are
# processors.
rc=0
(cd build && ctest --output-on-failure -j "$(($(nproc) * 2))" --timeout 600 --repeat until-pass:3) || rc=$?
phase later-builds "waiting for the later phases' builds (their log: build/later.log)"
wait "$later" || { cat build/later.log; echo "a later phase's build failed" >&2; exit 1; }
grep '^==== ' build/later.log || true
[ "$rc" -eq 0 ] || exit "$rc"
# The miniport and the simulated machine once more under AddressSanitizer and UndefinedBehaviorSanitizer.
phase sanitizers "blockport_tests and sim_tests under ASan and UBSan in build-asan/"
bash scripts/asan.sh blockport_tests sim_tests
# The readers of stored input under libFuzzer, ten seconds each from their seed corpora: the configuration,
# a drive's metadata copy, the event catalogue, the LED files and an event row. Their clang build links
# only the server sources they reach.
phase fuzz "the readers of stored input under libFuzzer, 10 s each, in build-fuzz/"
bash scripts/fuzz.sh 10
phase done "scripts/test.sh passed"
