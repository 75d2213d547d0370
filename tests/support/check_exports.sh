#!/usr/bin/env bash
# Fails when the shared library defines a dynamic symbol outside the halvex*
# API, or when its halvex* exports differ from the functions the public
# header declares.
set -euo pipefail
library=$1
header=${2:-}
exported=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort -u)
unexpected=$(echo "$exported" | grep -v -E '^halvex' || true)
if [ -n "$unexpected" ]; then
  echo "symbols exported beside the halvex* API:"
  echo "$unexpected"
  exit 1
fi
if [ -n "$header" ]; then
  declared=$(grep -o -E '^HALVEX_API[^(]*\bhalvex[A-Za-z0-9_]*\(' "$header" | grep -o -E 'halvex[A-Za-z0-9_]*\($' |
    tr -d '(' | sort -u)
  if [ "$declared" != "$exported" ]; then
    echo "exports and header declarations differ (< header only, > library only):"
    diff <(echo "$declared") <(echo "$exported") || true
    exit 1
  fi
fi
echo "exports: $(echo "$exported" | grep -c .) halvex* symbols, as declared"
