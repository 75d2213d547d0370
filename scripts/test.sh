#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then builds with clang,
# ThreadSanitizer and the thread-safety analysis and runs every test again.
# Extra arguments go to both ctest runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${HALVEX_TEST_BUILD_DIR:-build/asan}
TSAN_BUILD_DIR=${HALVEX_TSAN_BUILD_DIR:-build/tsan}
JOBS=${HALVEX_TEST_JOBS:-$(nproc)}

started=$SECONDS
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVEX_SANITIZE=ON -DHALVEX_TEST_HOOKS=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 "$@"
echo "test.sh: ASan+UBSan build and tests took $((SECONDS - started)) s"

# A race report makes its test fail (exit code 66); every report of a test is
# printed before it ends.
started=$SECONDS
cmake -S . -B "$TSAN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVEX_TSAN=ON -DHALVEX_TEST_HOOKS=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
cmake --build "$TSAN_BUILD_DIR" -j "$JOBS"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1}
ctest --test-dir "$TSAN_BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 "$@"
echo "test.sh: ThreadSanitizer build and tests took $((SECONDS - started)) s"

# A whole run (no ctest arguments) also fuzzes the parsers of outside bytes
# for a short budget (HALVEX_FUZZ_SECONDS per target); HALVEX_SKIP_FUZZ=1
# leaves it out.
if [ $# -eq 0 ] && [ "${HALVEX_SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh
fi
