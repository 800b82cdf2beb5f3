#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Skips apt when all are present.
set -euo pipefail
pkgs=(build-essential cmake pkg-config ccache git
      libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
      libspdlog-dev libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev sqlite3 zlib1g-dev
      libssl-dev libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev libisal-dev tmux iproute2 util-linux
      clang libclang-rt-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
