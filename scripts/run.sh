#!/usr/bin/env bash
# The main job: installs the dependencies, builds the programs (only they: the tests are scripts/test.sh's),
# installs them into the product folder, starts the simulated machine and the server, builds a RAID5 array
# with vorlactl, writes data to its virtual drive through blockport, reads it back and compares, shows the
# group, and stops everything cleanly (with --keep it leaves both programs running). Each phase starts with
# a header line: dependencies, build, machine, server, array, data, stop.
#
# State lives in run/ at the project root, made fresh on every start: run/sim is the simulated machine
# (machine.yaml, the drives' sparse image files, its log), run/Ostrana the product folder (the programs in
# bin/, the stand-ins of external commands in stand-ins/, configuration, event database, logs).
set -euo pipefail
cd "$(dirname "$0")/.."
keep=0
[ "${1:-}" = "--keep" ] && keep=1

phase() { printf '\n==== %s: %s\n' "$1" "$2"; }
say() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

programs="vorla_server vorlactl vorla_simd vorla_simctl"
phase dependencies "the Debian packages (scripts/deps.sh)"
bash scripts/deps.sh
phase build "the programs into build/bin: $programs"
VORLA_TARGETS="$programs" bash scripts/build.sh
run=$PWD/run
bin=$run/Ostrana/bin
export ProgramFiles=$run VORLA_SIM=$run/sim
# The external commands the programs run (diskperf.exe, taskkill, dmsetup, ...) are answered by the
# installed stand-ins, never by the host's own tools.
export PATH="$run/Ostrana/stand-ins:$PATH"

simd=0 server=0
stop_all() {
  if [ "$server" -gt 0 ] && kill -0 "$server" 2>/dev/null; then
    kill -INT "$server"
    wait "$server" || true
  fi
  if [ "$simd" -gt 0 ] && kill -0 "$simd" 2>/dev/null; then
    kill -TERM "$simd"
    wait "$simd" || true
  fi
}
trap 'rc=$?; if [ $keep -eq 0 ] || [ $rc -ne 0 ]; then stop_all; fi' EXIT

rm -rf "$run"
mkdir -p "$VORLA_SIM"
cmake --install build --prefix "$run/Ostrana" >/dev/null

phase machine "the simulated machine (vorla_simd, six 1 GiB NVMe drives) in $VORLA_SIM"
"$bin/vorla_simd" --dir "$VORLA_SIM" >"$run/simd.out" 2>&1 &
simd=$!
for _ in $(seq 300); do "$bin/vorla_simctl" list >/dev/null 2>&1 && break; sleep 0.2; done
show "$bin/vorla_simctl" list

phase server "vorla_server debug on 127.0.0.1:50056 (its console in $run/server.out, logs in $run/Ostrana/logs)"
"$bin/vorla_server" debug >"$run/server.out" 2>&1 &
server=$!
for _ in $(seq 300); do
  kill -0 "$server" 2>/dev/null || { echo "vorla_server ended; see $run/Ostrana/logs" >&2; exit 1; }
  rc=0
  "$bin/vorlactl" list pd >/dev/null 2>&1 || rc=$?
  [ "$rc" -ne 9 ] && break  # 9: the service does not answer yet
  sleep 0.2
done

phase array "physical drives from three NVMe drives, a RAID5 drive group of them, a virtual drive on it"
say "Creating physical drives from the first three NVMe drives"
mapfile -t nqns < <("$bin/vorla_simctl" list | awk '$2 == "nvme" { print $8 }' | head -n 3)
show "$bin/vorlactl" create pd -q "${nqns[@]}"
show "$bin/vorlactl" list pd

say "Creating a RAID5 drive group of PD0-2 and a virtual drive on it"
show "$bin/vorlactl" create dg -q RAID5 0-2
show "$bin/vorlactl" create vd 0
for _ in $(seq 300); do
  "$bin/vorla_simctl" lun list | awk 'NR > 1 && $1 == 0 && $2 == 0 { found = 1 } END { exit !found }' && break
  sleep 0.2
done
show "$bin/vorla_simctl" lun list

phase data "4 MiB of random data written to the virtual drive through blockport (target 0, lun 0), read back"
head -c $((4 << 20)) /dev/urandom >"$run/data.bin"
show "$bin/vorla_simctl" write 0 0 0 <"$run/data.bin"
show "$bin/vorla_simctl" flush 0 0
"$bin/vorla_simctl" read 0 0 0 1024 >"$run/readback.bin"
if cmp -s "$run/data.bin" "$run/readback.bin"; then
  echo "The data read back equals the data written."
else
  echo "The data read back differs from the data written." >&2
  exit 1
fi

say "The group"
show "$bin/vorlactl" list dg
show "$bin/vorlactl" describe dg 0
show "$bin/vorlactl" list vd
show "$bin/vorlactl" list event

if [ $keep -eq 1 ]; then
  say "Left running: vorla_simd (pid $simd) and vorla_server (pid $server)"
  echo "Use: export ProgramFiles=$run VORLA_SIM=$run/sim PATH=$run/Ostrana/stand-ins:\$PATH; then $bin/vorlactl and $bin/vorla_simctl."
  echo "Stop: kill -INT $server; kill $simd"
else
  phase stop "the server (SIGINT), then the machine (SIGTERM)"
  kill -INT "$server"
  rc=0
  wait "$server" || rc=$?
  echo "vorla_server exited with $rc"
  kill -TERM "$simd"
  rc=0
  wait "$simd" || rc=$?
  echo "vorla_simd exited with $rc"
  server=0 simd=0
  echo "State, images and logs stay in $run."
fi
