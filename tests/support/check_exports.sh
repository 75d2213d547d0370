#!/usr/bin/env bash
# Fails when the shared library defines a dynamic symbol outside the halvex* API.
set -euo pipefail
library=$1
unexpected=$(nm -D --defined-only "$library" | awk '{print $NF}' | grep -v -E '^halvex' || true)
if [ -n "$unexpected" ]; then
  echo "symbols exported beside the halvex* API:"
  echo "$unexpected"
  exit 1
fi
echo "exports: $(nm -D --defined-only "$library" | wc -l) halvex* symbols"
