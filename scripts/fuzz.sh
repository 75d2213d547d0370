#!/usr/bin/env bash
# Builds the fuzz targets of the parsers of outside bytes with clang's
# libFuzzer, ASan and UBSan, seeds them from the golden vectors and runs each
# for a bounded time. Any crash, leak, timeout or sanitizer report fails it.
#   HALVEX_FUZZ_SECONDS   time per target (default 30); longer runs: raise it
#   HALVEX_FUZZ_BUILD_DIR build directory (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${HALVEX_FUZZ_BUILD_DIR:-build/fuzz}
SECONDS_PER_TARGET=${HALVEX_FUZZ_SECONDS:-30}
JOBS=${HALVEX_FUZZ_JOBS:-$(nproc)}
TARGETS=(rtp rtcp blob raw timeline_query relay_frames relay_dispatch sap udp_stream ssdp cistech http_response device_configurations documents)

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHALVEX_BUILD_FUZZ=ON -DHALVEX_BUILD_TESTS=OFF -DHALVEX_BUILD_BENCH=OFF -DHALVEX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target halvex_fuzz

SEEDS="$BUILD_DIR/fuzz-seeds"
rm -rf "$SEEDS"
"$BUILD_DIR/tests/fuzz/halvex-fuzz-seeds" "$SEEDS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
passed=0
failed=0
for target in "${TARGETS[@]}"; do
  corpus="$BUILD_DIR/fuzz-corpus/$target"
  artifacts="$BUILD_DIR/fuzz-artifacts"
  log="$BUILD_DIR/fuzz-$target.log"
  mkdir -p "$corpus" "$artifacts" "$SEEDS/$target"
  if "$BUILD_DIR/tests/fuzz/fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$corpus" "$SEEDS/$target" >"$log" 2>&1; then
    echo "fuzz: $target clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${SECONDS_PER_TARGET}s)"
    passed=$((passed + 1))
  else
    echo "fuzz: $target FAILED (log $log, artifacts in $artifacts)"
    grep -E -A30 "ERROR|runtime error|SUMMARY" "$log" | head -60 || tail -40 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
