#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a host gets from
# it: the header, libhalvex.so with its SONAME links, a C host built with
# `pkg-config --cflags --libs halvex` that initialises on "lo", starts, stops
# and shuts down, and the same host built through find_package(Halvex).
#   check_install.sh <build dir> <C compiler> [compiler and linker flags]
# The flags carry the build's sanitizer, whose runtime the library needs.
set -euo pipefail
build=$1
cc=$2
flags=${3:-}
here=$(cd "$(dirname "$0")/install" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "install: $*"
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null

[ -f "$prefix/include/halvex/Halvex.h" ] || fail "no include/halvex/Halvex.h"
[ -f "$prefix/include/halvex/HalvexCodecModule.h" ] || fail "no include/halvex/HalvexCodecModule.h"
library=$(find "$prefix" -name libhalvex.so)
[ -n "$library" ] || fail "no libhalvex.so"
libdir=$(dirname "$library")
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ -n "$soname" ] || fail "libhalvex.so has no SONAME"
[ "$(readlink "$library")" = "$soname" ] || fail "libhalvex.so does not link to its SONAME $soname"
[ -L "$libdir/$soname" ] && [ -f "$(readlink -f "$libdir/$soname")" ] || fail "$soname does not link to the library"

pcfile=$(find "$prefix" -name halvex.pc)
[ -n "$pcfile" ] || fail "no halvex.pc"
export PKG_CONFIG_PATH=$(dirname "$pcfile")
# shellcheck disable=SC2046,SC2086
"$cc" $flags -std=c99 -Wall -Wextra -Werror "$here/install_host.c" $(pkg-config --cflags --libs halvex) \
  -o "$work/pkg_config_host"

# shellcheck disable=SC2086
cmake -S "$here" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/consumer" >/dev/null

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=halvex-install-test \
  -keyout "$work/key.pem" -out "$work/certificate.pem" 2>/dev/null
for host in "$work/pkg_config_host" "$work/consumer/install_host"; do
  mkdir -p "$work/data"
  output=$(LD_LIBRARY_PATH=$libdir "$host" "$work/data" "$work/certificate.pem" "$work/key.pem") ||
    fail "$(basename "$host") failed: $output"
  echo "$output"
  [ "$(echo "$output" | sed -n 's/^version //p')" = "$(pkg-config --modversion halvex)" ] ||
    fail "the library's version differs from halvex.pc's"
  rm -rf "$work/data"
done
echo "install: header, $soname and its links, halvex.pc and the CMake package serve a C host"
