#!/usr/bin/env bash
# Configures and builds everything into build/ (programs in build/bin). Extra arguments go to cmake. With
# VORLA_TARGETS set (target names separated by blanks), only those targets and what they need are built.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# ccache keys on paths relative to the project root, so clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# A new build folder uses Ninja where it is installed: it compiles a target's files as soon as their own
# inputs exist, where Make waits for every library the target links, which leaves processors idle on a small
# machine. A folder made earlier keeps its generator.
gen=()
if [ ! -e build/CMakeCache.txt ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
cmake -S . -B build "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for t in ${VORLA_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build build -j "$jobs" "${targets[@]}"
