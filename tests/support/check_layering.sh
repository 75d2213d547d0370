#!/usr/bin/env bash
# Fails when an area folder includes from one that stands above it in the
# order below, or from a folder the order does not place, so that no include
# runs up the order and no cycle forms between area folders.
#   check_layering.sh <source root>   checks the tree
#   check_layering.sh --self-test     shows on a scratch tree that each kind of
#                                     bad include is caught
set -euo pipefail

# The order, lowest first: a folder includes from its own level's folder and
# from lower levels only. Folders on one line are peers and include nothing
# of each other. tests/, bench/, examples/ and cmake/ stand above it all.
readonly ORDER='
include/halvex
shared/deps
shared/runtime
shared/log
shared/memory
shared/utils
shared/config
shared/net
shared/crypto
shared/riff
shared/tls shared/timeline shared/discovery
platform/linux npleaf
engine/audio
engine/codecs
engine/rtp
engine/groups engine/bridges
engine/core
engine/api
'

# Ties: includes that run up the order between two folders that stand on each
# other. Codecs are audio entities, and the audio input drives the encoders.
readonly TIES='
engine/audio engine/codecs
'

# The umbrella headers directly under shared/ belong to the area they gather.
readonly UMBRELLAS='
shared/ConfigurationObjects.h shared/config
shared/Utils.h shared/utils
'

# Single includes allowed while the group and the engine are being taken
# apart; each goes once its include is gone. Keep this short.
#   <including file> <included file>
readonly ALLOWED='
'

readonly SOURCE_FOLDERS='include engine shared npleaf platform'

# Prints "file<TAB>line<TAB>included path" for every include under <root>
# that names a file of the tree, rooted ("shared/...", "halvex/..."), relative
# to the including file or next to it; quoted or angled.
list_includes() {
  local root=$1 folder
  for folder in $SOURCE_FOLDERS; do
    [ -d "$root/$folder" ] || continue
    (cd "$root" && grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' \
      '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' "$folder") || true
  done | awk -v root="$root" '
    function normal(path,   n, parts, out, i, k) {
      n = split(path, parts, "/"); k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (k > 0) k--; continue }
        out[++k] = parts[i]
      }
      path = ""
      for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
      return path
    }
    function exists(path) { return system("test -f \"" root "/" path "\"") == 0 }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      text = substr(rest, length(line) + 2)
      sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]/, "", text)
      sub(/[">].*/, "", text)
      dir = file; sub(/\/[^\/]*$/, "", dir)
      target = ""
      if (text ~ /^(include|engine|shared|npleaf|platform)\//) target = normal(text)
      else if (text ~ /^halvex\//) target = "include/" text
      else if (text ~ /^\.\.\//) target = normal(dir "/" text)
      else if (text !~ /\// && exists(dir "/" text)) target = dir "/" text
      if (target != "") print file "\t" line "\t" target
    }'
}

# The area of a path: its umbrella entry, else its first two folders.
# Prints nothing for a file directly under a top folder.
area_of() {
  local path=$1 umbrella area
  while read -r umbrella area; do
    [ "$umbrella" = "$path" ] && { echo "$area"; return; }
  done <<<"$UMBRELLAS"
  case "$path" in
    */*/*) echo "${path%%/*}/$(echo "$path" | cut -d/ -f2)" ;;
  esac
}

# Prints "<area> <level>" for every area of the order.
levels() {
  echo "$ORDER" | awk 'NF { level++; for (i = 1; i <= NF; i++) print $i, level }'
}

check_tree() {
  local root=$1
  if [ ! -d "$root/shared/runtime" ]; then
    echo "no shared/runtime under '$root': not the source tree"
    return 2
  fi
  declare -A level=()
  local area n
  while read -r area n; do level[$area]=$n; done < <(levels)
  declare -A tied=()
  local lower upper
  while read -r lower upper; do [ -n "$lower" ] && tied["$lower $upper"]=1; done <<<"$TIES"
  declare -A allowed=() used=()
  local from to
  while read -r from to; do [ -n "$from" ] && allowed["$from $to"]=1; done <<<"$ALLOWED"

  local status=0 file line target
  # Every folder holding sources has a place in the order.
  local folder
  while read -r folder; do
    area=$(area_of "$folder/x")
    if [ -z "${level[$area]:-}" ]; then
      echo "$folder: the order has no place for this folder"
      status=1
    fi
  done < <(cd "$root" && find $SOURCE_FOLDERS -mindepth 1 -type f \
             \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) -printf '%h\n' 2>/dev/null |
           awk -F/ 'NF >= 2 { print $1 "/" $2 }' | sort -u)

  while IFS=$'\t' read -r file line target; do
    from=$(area_of "$file")
    to=$(area_of "$target")
    [ -n "$from" ] && [ -n "$to" ] && [ "$from" != "$to" ] || continue
    [ -n "${level[$from]:-}" ] && [ -n "${level[$to]:-}" ] || continue
    [ "${level[$to]}" -lt "${level[$from]}" ] && continue
    [ -n "${tied["$to $from"]:-}" ] && continue
    if [ -n "${allowed["$file $target"]:-}" ]; then
      used["$file $target"]=1
      continue
    fi
    if [ "${level[$to]}" -eq "${level[$from]}" ]; then
      echo "$file:$line: includes $target: $from and $to are peers and include nothing of each other"
    else
      echo "$file:$line: includes $target: $to stands above $from"
    fi
    status=1
  done < <(list_includes "$root")

  local entry
  for entry in "${!allowed[@]}"; do
    [ -n "${used[$entry]:-}" ] || echo "note: '$entry' is allowed but no longer included: remove it from ALLOWED"
  done
  return $status
}

self_test() {
  local scratch
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  # A clean tree: one header per area, each including the area below it.
  local area previous=""
  while read -r area _; do
    mkdir -p "$scratch/$area"
    if [ -n "$previous" ]; then
      echo "#include \"$previous/Low.h\"" >"$scratch/$area/Low.h"
    else
      echo '#pragma once' >"$scratch/$area/Low.h"
    fi
    previous=$area
  done < <(levels)
  cp "$scratch/shared/utils/Low.h" "$scratch/shared/Utils.h"
  echo '#include "Low.h"' >"$scratch/shared/net/Beside.cpp"
  echo '#include <halvex/Low.h>' >"$scratch/shared/runtime/Public.cpp"
  echo '#include "engine/codecs/Low.h"' >"$scratch/engine/audio/Tie.cpp"
  local verdict
  if ! verdict=$(check_tree "$scratch"); then
    echo "self-test: a clean tree was rejected:"
    echo "$verdict"
    return 1
  fi
  local bad
  for bad in 'shared/runtime/Bad.cpp:#include "shared/log/Low.h"' \
             'shared/log/Bad.h:  #  include <shared/utils/Low.h>' \
             'shared/utils/Bad.cpp:#include "shared/Utils.h"' \
             'shared/net/Bad.cpp:#include "../../engine/api/Low.h"' \
             'shared/timeline/Bad.cpp:#include "shared/tls/Low.h"' \
             'shared/utils/Bad.cpp:#include "platform/linux/Low.h"' \
             'npleaf/Bad.h:#include "engine/rtp/Low.h"' \
             'platform/linux/Bad.cpp:#include "npleaf/Low.h"' \
             'engine/codecs/Bad.cpp:#include "engine/rtp/Low.h"' \
             'engine/rtp/Bad.cpp:#include "engine/groups/Low.h"' \
             'engine/core/Bad.cpp:#include "engine/api/Low.h"' \
             'engine/groups/Bad.cpp:#include "engine/core/Low.h"' \
             'engine/bridges/Bad.cpp:#include "engine/groups/Low.h"' \
             'engine/fresh/Bad.cpp:#include "engine/audio/Low.h"'; do
    local file=${bad%%:*} line=${bad#*:}
    mkdir -p "$(dirname "$scratch/$file")"
    echo "$line" >"$scratch/$file"
    if check_tree "$scratch" >/dev/null; then
      echo "self-test: not caught: '$line' in $file"
      return 1
    fi
    rm "$scratch/$file"
  done
  rmdir "$scratch/engine/fresh"
  check_tree "$scratch" >/dev/null || { echo "self-test: the clean tree was rejected after the plants"; return 1; }
  echo "layering self-test: every planted include that runs up the order is caught"
}

if [ "${1:-}" = "--self-test" ]; then
  self_test
else
  check_tree "${1:?source root}"
  echo "layering: every area folder includes only from its own level and below"
fi
