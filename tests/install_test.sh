#!/usr/bin/env bash
# The product folder as `cmake --install` lays it out: the programs in bin/, where `vorlactl version` finds
# vorla_server when no server answers, and the stand-ins of the external commands in stand-ins/, each
# answering as the command would on the simulated machine. Argument: the build folder.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
product=$tmp/Ostrana
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$product" >/dev/null
for p in vorla_server vorlactl vorla_simd vorla_simctl; do
  [ -x "$product/bin/$p" ] || fail "bin/$p is not installed"
done

# No server answers in a network of our own (where the process may make one): the version comes from the
# installed program.
isolate=()
if unshare -n true 2>/dev/null; then isolate=(unshare -n); fi
want=$("$product/bin/vorla_server" -v)
[ -n "$want" ] || fail "vorla_server -v printed nothing"
rc=0
out=$(ProgramFiles=$tmp "${isolate[@]}" "$product/bin/vorlactl" version --format json) || rc=$?
[ "$rc" -eq 0 ] || fail "vorlactl version exited with $rc: $out"
case "$out" in
  *"\"VorlaServerVersion\": \"$want"*) ;;
  *) fail "vorlactl version did not report the installed server's version ($want): $out" ;;
esac

# The stand-ins: what each command answers on the simulated machine, and its exit status.
check() {
  local want_rc=$1
  shift
  local rc=0
  PATH="$product/stand-ins:$PATH" "$@" >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq "$want_rc" ] || fail "$* exited with $rc, not $want_rc"
}
check 0 diskperf.exe -N
check 0 diskperf.exe -Y
check 128 taskkill /F /IM "taskmgr*"
check 1 dmsetup info -c -o open --noheadings /dev/mapper/dg0vd0
check 1 mdadm --misc --query --detail -Y /dev/md0
check 0 systemctl daemon-reload
for p in diskperf.exe taskkill dmsetup mdadm systemctl; do
  [ "$(PATH="$product/stand-ins:$PATH" command -v "$p")" = "$product/stand-ins/$p" ] || fail "$p is not the stand-in"
done
echo "PASS"
