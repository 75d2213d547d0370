#!/usr/bin/env bash
# Fails when a header of shared/config or shared/crypto includes the full JSON
# library or an OpenSSL header. Components that take a setting or hold a
# transformer include those headers, so either library would again be compiled
# by most of the tree; the JSON code and the OpenSSL calls stay in the .cpp
# files, which include DocumentJson.h and CryptoInternal.h, the two headers
# allowed to.
#   check_heavy_includes.sh <source root>   checks the tree
#   check_heavy_includes.sh --self-test     shows on a scratch tree that each
#                                           rule catches its include
set -euo pipefail

allowed='^(shared/config/DocumentJson\.h|shared/crypto/CryptoInternal\.h)$'

check_tree() {
  local root=$1
  if [ ! -d "$root/shared/config" ] || [ ! -d "$root/shared/crypto" ]; then
    echo "no shared/config and shared/crypto under '$root': not the source tree"
    return 2
  fi
  local found="" file
  while IFS= read -r file; do
    [[ "${file#"$root"/}" =~ $allowed ]] && continue
    found+=$(grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(nlohmann/json\.hpp|openssl/)' "$file" || true)
  done < <(find "$root/shared/config" "$root/shared/crypto" -name '*.h' | sort)
  if [ -n "$found" ]; then
    echo "headers that bring the JSON library or OpenSSL to their includers:"
    echo "$found"
    return 1
  fi
}

self_test() {
  local scratch
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  mkdir -p "$scratch/shared/config" "$scratch/shared/crypto"
  echo '#include <nlohmann/json_fwd.hpp>' >"$scratch/shared/config/Fine.h"
  echo '#include <nlohmann/json.hpp>' >"$scratch/shared/config/DocumentJson.h"
  echo '#include <openssl/evp.h>' >"$scratch/shared/crypto/CryptoInternal.h"
  echo '#include <openssl/evp.h>' >"$scratch/shared/crypto/Fine.cpp"
  check_tree "$scratch" >/dev/null || { echo "self-test: a clean tree was rejected"; return 1; }
  local bad
  for bad in 'shared/config/Bad.h:#include <nlohmann/json.hpp>' \
             'shared/crypto/Bad.h:  #  include <openssl/x509.h>' \
             'shared/config/Bad.h:#include <openssl/types.h>'; do
    local file=${bad%%:*} line=${bad#*:}
    echo "$line" >"$scratch/$file"
    if check_tree "$scratch" >/dev/null; then
      echo "self-test: not caught: '$line' in $file"
      return 1
    fi
    rm "$scratch/$file"
  done
  echo "heavy-include self-test: every rule catches its include"
}

if [ "${1:-}" = "--self-test" ]; then
  self_test
else
  check_tree "${1:?source root}"
  echo "heavy includes: shared/config and shared/crypto headers leave JSON and OpenSSL to their .cpp files"
fi
