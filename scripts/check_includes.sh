#!/usr/bin/env bash
# Keeps the layers apart: fails, naming each offending line, when an include runs from a lower layer to a
# higher one. Product folders (tests aside) never include the simulated machine or the test rigs; no program's
# folder includes another's; the simulated machine includes no program; wire/ includes nothing of the tree.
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
report "the client is included from outside vorlactl/" \
  "$(src . | grep -v '^vorlactl/' | xargs -r grep -nE '#include "vorlactl/')"
for prog in vorlaserver blockport vorlactl; do
  others=$(printf '%s|' vorlaserver blockport vorlactl | sed "s/$prog|//; s/|$//")
  report "$prog/ includes another program's folder" \
    "$(product "$prog" | xargs -r grep -nE "#include \"($others)/")"
done
report "the simulated machine includes a program (only vorla_simd, its host, hands it the miniport)" \
  "$(product sim | grep -v '^sim/simd/' | xargs -r grep -nE '#include "(vorlaserver|blockport|vorlactl)/')"
report "wire/ includes a file of the tree" \
  "$(src wire | xargs -r grep -nE '#include "' | grep -v '#include "wire/')"
exit $bad
