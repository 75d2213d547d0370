#!/usr/bin/env bash
# Counts the production translation units (the objects of the halvex_*
# libraries and of libhalvex itself, not tests, benches or examples) whose
# compiler-recorded headers include nlohmann's full JSON header or any OpenSSL
# header. Reads the dependency log of a built tree: build the libraries first.
#   scripts/header-reach.sh [build-dir] [-v]
set -euo pipefail
build=${1:-build/asan}
verbose=${2:-}
ninja -C "$build" -t deps | awk -v verbose="$verbose" -v build="$build" '
  /^[^ ].*\.o: #deps/ {
    obj = $1; sub(/:$/, "", obj)
    production = (obj ~ /^CMakeFiles\/halvex(_[a-z]+)?\.dir\//)
    pending = production
    next
  }
  # The first dependency is the source itself; an object whose source is gone
  # is left over in the log and not counted.
  pending {
    pending = 0
    production = (system("test -f \"" build "/" $1 "\"") == 0)
    if (production) { total++; current = obj }
  }
  production && /nlohmann\/json\.hpp$/ { if (!(current in json)) { json[current] = 1; jsonCount++ } }
  production && /\/openssl\/[^\/]+\.h$/ { if (!(current in ssl)) { ssl[current] = 1; sslCount++ } }
  END {
    printf "production translation units: %d\n", total
    printf "  compiling <nlohmann/json.hpp>: %d\n", jsonCount
    printf "  compiling <openssl/*>:         %d\n", sslCount
    if (verbose == "-v") {
      for (o in json) print "json    " o
      for (o in ssl) print "openssl " o
    }
  }'
