#!/usr/bin/env bash
# The end-to-end comparison in one command: installs what is missing (the
# build's packages through install-deps.sh, and GStreamer through
# install-gstreamer.sh, which only the comparison runs use), builds the
# release configuration and runs bench/e2e's driver, which prints the receive
# and send tables with their ratios.
#
#   scripts/bench.sh [SECONDS per run, default 20] [TALKER COUNTS, default 1,4,16,64]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

bash scripts/install-gstreamer.sh

BUILD_DIR=${HALVEX_BENCH_BUILD_DIR:-build/bench}
JOBS=${HALVEX_BENCH_JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# The push-to-talk host lives with the test support, so the tests are configured
# but only the programs of the run are built.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVEX_BUILD_TESTS=ON -DHALVEX_BUILD_BENCH=ON \
  -DHALVEX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target halvex halvex-ptt-host \
  e2e_replay e2e_floor_rx e2e_floor_tx e2e_opus_decode e2e_alloc_count e2e_bench

"$BUILD_DIR/bench/e2e/e2e_bench" "$BUILD_DIR" "${1:-20}" "${2:-1,4,16,64}"
