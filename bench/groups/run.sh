#!/usr/bin/env bash
# The group figures on the native path: a Chromium page over a real bridge.
#   bench/groups/run.sh [groups_native_bench.mjs options]
# Builds quorvane-bridge in the build directory unless QUORVANE_BRIDGE names the binary to use,
# and compiles raw_verify.c (libsodium's raw verify rate) into a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
build="$QUORVANE_BUILD_DIR"
case "$build" in /*) bin="$build/bin" ;; *) bin="$PWD/$build/bin" ;; esac
if [ -z "${QUORVANE_BRIDGE:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  CCACHE_BASEDIR="$PWD" cmake --build "$build" -j"$(nproc)" --target quorvane-bridge
  export QUORVANE_BRIDGE="$bin/quorvane-bridge"
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
if cc -O2 bench/groups/raw_verify.c -lsodium -o "$scratch/raw_verify"; then export RAW_VERIFY="$scratch/raw_verify"; fi
node bench/groups/groups_native_bench.mjs "$@"
