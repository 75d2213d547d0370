#!/usr/bin/env bash
# Fails when a lower layer includes from a higher one: shared/ knows nothing of
# engine/ or npleaf/, and npleaf/ nothing of engine/.
#   check_layering.sh <source root>   checks the tree
#   check_layering.sh --self-test     shows on a scratch tree that each rule
#                                     catches its include
set -euo pipefail

# Prints every include of <folder> under <root> that names one of the
# top-level folders given after it; quoted or angled, rooted or relative.
includes_from() {
  local root=$1 folder=$2
  shift 2
  local banned
  banned=$(IFS='|'; echo "$*")
  [ -d "$root/$folder" ] || return 0
  grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](\.\./)*($banned)/" "$root/$folder" || true
}

check_tree() {
  local root=$1
  if [ ! -d "$root/shared/runtime" ]; then
    echo "no shared/runtime under '$root': not the source tree"
    return 2
  fi
  local found status=0
  found=$(includes_from "$root" shared engine npleaf)
  if [ -n "$found" ]; then
    echo "shared/ includes from engine/ or npleaf/:"
    echo "$found"
    status=1
  fi
  found=$(includes_from "$root" npleaf engine)
  if [ -n "$found" ]; then
    echo "npleaf/ includes from engine/:"
    echo "$found"
    status=1
  fi
  return $status
}

self_test() {
  local scratch
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  mkdir -p "$scratch/shared/runtime" "$scratch/shared/net" "$scratch/npleaf" "$scratch/engine/core"
  echo '#include "shared/runtime/Clock.h"' >"$scratch/shared/net/Fine.h"
  echo '#include "shared/net/Fine.h"' >"$scratch/npleaf/Fine.cpp"
  echo '#include "npleaf/Fine.h"' >"$scratch/engine/core/Fine.cpp"
  check_tree "$scratch" >/dev/null || { echo "self-test: a clean tree was rejected"; return 1; }
  local bad
  for bad in 'shared/net/Bad.h:#include "engine/core/Engine.h"' \
             'shared/runtime/Bad.cpp:  #  include <npleaf/Leaf.h>' \
             'shared/net/Bad.cpp:#include "../../engine/api/HalvexInterface.h"' \
             'npleaf/Bad.h:#include "engine/rtp/RtpPacket.h"'; do
    local file=${bad%%:*} line=${bad#*:}
    echo "$line" >"$scratch/$file"
    if check_tree "$scratch" >/dev/null; then
      echo "self-test: not caught: '$line' in $file"
      return 1
    fi
    rm "$scratch/$file"
  done
  echo "layering self-test: every rule catches its include"
}

if [ "${1:-}" = "--self-test" ]; then
  self_test
else
  check_tree "${1:?source root}"
  echo "layering: shared/ and npleaf/ include nothing from above them"
fi
