#!/usr/bin/env bash
# The main job: installs the dependencies, builds, and runs the system.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
echo "== vorla_server -v"
./build/bin/vorla_server -v
