#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${HALVEX_DEMO_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVEX_BUILD_TESTS=OFF -DHALVEX_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)" --target halvex-demo halvex

"$BUILD_DIR/examples/halvex-demo" "$@"
