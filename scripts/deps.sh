#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Skips apt when all are present.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config ccache git
      libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
      libspdlog-dev libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev sqlite3 zlib1g-dev
      libssl-dev libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev libisal-dev tmux iproute2 util-linux
      # Standard Linux tools on the virtual drives' block exports: libnbd's clients (nbdinfo, nbdcopy, nbdfuse,
      # with fuse3's fusermount3), fio with its nbd engine, and e2fsprogs for a file system made on an export.
      fio libnbd-bin fuse3 e2fsprogs
      # clang with its fuzzer runtime for the fuzz targets of the stored-input readers.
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
