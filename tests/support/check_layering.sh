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

# Ties, "<lower> <upper>": the lower folder may include the upper one too,
# because the two stand on each other. Codecs are audio entities, and the
# audio input drives the encoders.
readonly TIES='
engine/audio engine/codecs
'

# The umbrella headers directly under shared/ belong to the area they gather.
readonly UMBRELLAS='
shared/ConfigurationObjects.h shared/config
shared/Utils.h shared/utils
'

# Includes allowed for a while, such as while an area is being taken apart;
# each goes once its include is gone. Keep this short (it is empty).
#   <including file or folder> <included file>
readonly ALLOWED='
'

readonly SOURCE_FOLDERS="include engine shared npleaf platform"

# Prints one line per include under <root> that runs up the order, and one
# per source folder that the order does not place; "note:" lines for allowed
# includes that are gone. Includes are rooted ("shared/...", "halvex/...",
# angled or quoted), relative ("../"), or of a file beside the includer.
check_includes() {
  local root=$1
  (
    cd "$root"
    # The tree's sources first, so that an include of a file beside its
    # includer is told from a system header of the same name.
    find $SOURCE_FOLDERS -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) \
      -printf 'file\t%p\n' 2>/dev/null || true
    for folder in $SOURCE_FOLDERS; do
      [ -d "$folder" ] || continue
      grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' \
        '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' "$folder" || true
    done
  ) | awk -v order="$ORDER" -v ties="$TIES" -v umbrellas="$UMBRELLAS" -v allowed="$ALLOWED" '
    function normal(path,   n, parts, out, i, k, result) {
      n = split(path, parts, "/"); k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (k > 0) k--; continue }
        out[++k] = parts[i]
      }
      result = ""
      for (i = 1; i <= k; i++) result = result (i > 1 ? "/" : "") out[i]
      return result
    }
    # The umbrella entry of a path, its top folder when that is an area
    # (npleaf), else its first two folders; "" when none applies.
    function area(path,   parts, n) {
      if (path in umbrella) return umbrella[path]
      n = split(path, parts, "/")
      if (parts[1] in level) return parts[1]
      if (n < 3) return ""
      return parts[1] "/" parts[2]
    }
    function lines(text, target,   n, rows, i, fields) {
      n = split(text, rows, "\n")
      for (i = 1; i <= n; i++) {
        sub(/#.*/, "", rows[i])
        if (split(rows[i], fields, " ") > 0) target[i] = rows[i]
      }
    }
    BEGIN {
      lines(order, rows)
      for (i in rows) levels[i] = rows[i]
      n = 0
      for (i = 1; i <= 1000; i++) {
        if (!(i in levels)) continue
        n++; split(levels[i], names, " ")
        for (j in names) level[names[j]] = n
      }
      lines(ties, tieRows)
      for (i in tieRows) { split(tieRows[i], f, " "); tied[f[1] " " f[2]] = 1 }
      lines(umbrellas, umbrellaRows)
      for (i in umbrellaRows) { split(umbrellaRows[i], f, " "); umbrella[f[1]] = f[2] }
      lines(allowed, allowedRows)
      for (i in allowedRows) { split(allowedRows[i], f, " "); allow[f[1] " " f[2]] = 0 }
      status = 0
    }
    $1 == "file" {
      path = substr($0, 6); known[path] = 1
      folder = area(path)
      if (folder == "") folder = path
      if (!(folder in level) && !(folder in unplaced)) {
        unplaced[folder] = 1
        print folder ": the order has no place for this folder"
        status = 1
      }
      next
    }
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
      else if ((dir "/" text) in known) target = normal(dir "/" text)
      if (target == "") next
      from = area(file); to = area(target)
      if (from == to || !(from in level) || !(to in level)) next
      if (level[to] < level[from] || ((from " " to) in tied)) next
      for (key in allow) {
        split(key, f, " ")
        if ((file == f[1] || index(file, f[1] "/") == 1) && target == f[2]) { allow[key] = 1; next }
      }
      if (level[to] == level[from])
        print file ":" line ": includes " target ": " from " and " to " are peers and include nothing of each other"
      else
        print file ":" line ": includes " target ": " to " stands above " from
      status = 1
    }
    END {
      for (key in allow)
        if (!allow[key]) print "note: \"" key "\" is allowed but no longer included: remove it from ALLOWED"
      exit status
    }'
}

check_tree() {
  local root=$1
  if [ ! -d "$root/shared/runtime" ]; then
    echo "no shared/runtime under '$root': not the source tree"
    return 2
  fi
  check_includes "$root"
}

# Prints "<area> <level>" for every area of the order.
levels() {
  echo "$ORDER" | sed 's/#.*//' | awk 'NF { level++; for (i = 1; i <= NF; i++) print $i, level }'
}

self_test() {
  local scratch
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  # A clean tree: one header per area, each including an area of the level
  # below it.
  local area n below="" current="" level=0
  while read -r area n; do
    if [ "$n" != "$level" ]; then
      below=$current
      current=$area
      level=$n
    fi
    mkdir -p "$scratch/$area"
    if [ -n "$below" ]; then
      echo "#include \"$below/Low.h\"" >"$scratch/$area/Low.h"
    else
      echo '#pragma once' >"$scratch/$area/Low.h"
    fi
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
  # Each plant must fail the check, naming its file or its folder.
  local bad
  for bad in 'shared/runtime/Bad.cpp:#include "shared/log/Low.h"' \
             'shared/log/Bad.h:  #  include <shared/utils/Low.h>' \
             'shared/runtime/Bad.cpp:#include "shared/Utils.h"' \
             'shared/net/Bad.cpp:#include "../../engine/api/Low.h"' \
             'shared/timeline/Bad.cpp:#include "shared/tls/Low.h"' \
             'shared/utils/Bad.cpp:#include "platform/linux/Low.h"' \
             'include/halvex/Bad.h:#include "shared/runtime/Low.h"' \
             'npleaf/Bad.h:#include "engine/rtp/Low.h"' \
             'platform/linux/Bad.cpp:#include "npleaf/Low.h"' \
             'engine/codecs/Bad.cpp:#include "engine/rtp/Low.h"' \
             'engine/rtp/Bad.cpp:#include "engine/groups/Low.h"' \
             'engine/bridges/Bad.cpp:#include "engine/groups/Low.h"' \
             'engine/groups/Bad.cpp:#include "engine/core/Low.h"' \
             'engine/core/Bad.cpp:#include "engine/api/Low.h"' \
             'engine/fresh/Bad.cpp:#include "engine/audio/Low.h"' \
             'engine/Bad.h:#include "engine/audio/Low.h"'; do
    local file=${bad%%:*} line=${bad#*:} where
    where=$(dirname "$file")
    mkdir -p "$scratch/$where"
    echo "$line" >"$scratch/$file"
    if verdict=$(check_tree "$scratch") || ! grep -qE "^($file:|$where: |$file: )" <<<"$verdict"; then
      echo "self-test: not caught: '$line' in $file"
      echo "$verdict"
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
