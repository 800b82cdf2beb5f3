#!/usr/bin/env bash
# Keeps the layers apart: fails, naming each offending line, when an include runs from a lower layer to a
# higher one. Product folders (tests aside) never include the simulated machine or the test rigs; nothing outside
# tests/ includes a file of tests/; no program's folder includes another's; the simulated machine includes no
# program and no rig, and its rooms stand in layers; wire/ includes nothing of the tree.
# Inside the server, from the bottom up: common/ and os/; core/ itself (configuration store, event database,
# settings); gpu/ and led/; drives/; core/service/ (the service object, its gpu thread and worker);
# rpc/; core/host/ (entry, service host, device events), which alone starts the others.
set -uo pipefail
cd "$(dirname "$0")/.."
src() { git ls-files -- "$@" | grep -E '\.(h|cc|cpp)$'; }
product() { src "$@" | grep -vE '_test\.(cc|cpp)$'; }
bad=0
report() {  # report RULE LINES...
  [ -n "$2" ] || return 0
  echo "include check: $1" >&2
  printf '%s\n' "$2" | sed 's/^/  /' >&2
  bad=1
}
report "product code includes the simulated machine or a test rig" \
  "$(product vorlaserver blockport platform wire api | xargs -r grep -nE '#include "(sim|testing)/')"
report "a file outside tests/ includes one of tests/ (shared rigs live in testing/)" \
  "$(src . | grep -v '^tests/' | xargs -r grep -nE '#include "tests/')"
report "the client is included from outside vorlactl/" \
  "$(src . | grep -v '^vorlactl/' | xargs -r grep -nE '#include "vorlactl/')"
for prog in vorlaserver blockport vorlactl; do
  others=$(printf '%s|' vorlaserver blockport vorlactl | sed "s/$prog|//; s/|$//")
  report "$prog/ includes another program's folder" \
    "$(product "$prog" | xargs -r grep -nE "#include \"($others)/")"
done
report "the simulated machine includes a program (only vorla_simd, its host, hands it the miniport)" \
  "$(product sim | grep -v '^sim/simd/' | xargs -r grep -nE '#include "(vorlaserver|blockport|vorlactl)/')"
report "the simulated machine includes a test rig" \
  "$(product sim | xargs -r grep -nE '#include "testing/')"
# Inside the simulated machine, rooms in layers, lowest first: the basics (configuration, fault table, journal,
# physical-memory allocator); the devices; the outside driver and the management controller on them; the device
# tree; the Storport stand-in; the machine that assembles them all; its programs. A room includes only itself
# and rooms of lower layers; every room of sim/ has a place here.
sim_layers=("common" "nbd nvme pci" "bmc kdriver" "devtree" "storport" "machine" "simctl simd")
below=""
for layer in "${sim_layers[@]}"; do
  for room in $layer; do
    report "sim/$room/ includes a room of sim/ beside or above it" \
      "$(product "sim/$room" | xargs -r grep -nE '#include "sim/' | grep -vE "#include \"sim/($room${below:+|$below})/")"
  done
  below="$below${below:+|}${layer// /|}"
done
report "a room of sim/ has no place among the machine's layers" \
  "$(product sim | cut -d/ -f2 | sort -u | grep -vxE "$below")"
report "wire/ includes a file of the tree" \
  "$(src wire | xargs -r grep -nE '#include "' | grep -v '#include "wire/')"
# server_layer FOLDER FILES-PATTERN FORBIDDEN: FOLDER's product files include nothing of FORBIDDEN.
server_layer() {
  report "vorlaserver/$1 includes a higher layer of the server ($3)" \
    "$(product "vorlaserver/$1" | grep -E "^vorlaserver/$2" | xargs -r grep -nE "#include \"vorlaserver/($3)/")"
}
server_layer common/ 'common/[^/]+$' 'core|os|gpu|led|drives|rpc'
server_layer os/ 'os/[^/]+$' 'core|gpu|led|drives|rpc'
server_layer core/ 'core/[^/]+$' 'core/service|core/host|gpu|led|drives|rpc'
server_layer gpu/ 'gpu/[^/]+$' 'core/service|core/host|led|drives|rpc'
server_layer led/ 'led/[^/]+$' 'core/service|core/host|gpu|drives|rpc'
server_layer drives/ 'drives/[^/]+$' 'core/service|core/host|rpc'
server_layer core/service/ 'core/service/' 'core/host|rpc'
server_layer rpc/ 'rpc/' 'core/host'
exit $bad
