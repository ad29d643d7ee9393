#!/usr/bin/env bash
# Builds the native code with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs the native tests there (ctest). Any sanitizer report fails the
# test it happens in. Extra arguments go to ctest, e.g. scripts/sanitize.sh -R SignalFault.
# Jobs: QUORVANE_JOBS (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
export CCACHE_BASEDIR="$PWD"
started=$SECONDS

build=build-asan
sanitizers="-fsanitize=address,undefined"
# Undefined behaviour stops the program instead of being reported and passed over.
compile_flags="$sanitizers -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$compile_flags" -DCMAKE_CXX_FLAGS="$compile_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" \
    -DCMAKE_MODULE_LINKER_FLAGS="$sanitizers" >/dev/null
fi
cmake --build "$build" -j"${QUORVANE_JOBS:-$(nproc)}"
echo "[sanitize] build done ($((SECONDS - started)) s)"

if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
tests_started=$SECONDS
ctest --test-dir "$build" --output-on-failure -j"${QUORVANE_JOBS:-$(nproc)}" --timeout 600 "$@"
echo "[sanitize] native tests passed ($((SECONDS - tests_started)) s; $((SECONDS - started)) s in all)"
