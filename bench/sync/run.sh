#!/usr/bin/env bash
# The catch-up figures of a new device: Chromium pages of the whole front end, a bridge each, the discovery server.
#   bench/sync/run.sh [sync_bench.mjs options]
# Builds quorvane-bridge, quorvane-call and quorvane-discovery in the build directory unless
# QUORVANE_BRIDGE, QUORVANE_CALL and QUORVANE_DISCOVERY_BIN name the binaries to use.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
build="$QUORVANE_BUILD_DIR"
case "$build" in /*) bin="$build/bin" ;; *) bin="$PWD/$build/bin" ;; esac
if [ -z "${QUORVANE_BRIDGE:-}" ] || [ -z "${QUORVANE_CALL:-}" ] || [ -z "${QUORVANE_DISCOVERY_BIN:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  CCACHE_BASEDIR="$PWD" cmake --build "$build" -j"$(nproc)" --target quorvane-bridge quorvane-call quorvane-discovery
  export QUORVANE_BRIDGE="${QUORVANE_BRIDGE:-$bin/quorvane-bridge}"
  export QUORVANE_CALL="${QUORVANE_CALL:-$bin/quorvane-call}"
  export QUORVANE_DISCOVERY_BIN="${QUORVANE_DISCOVERY_BIN:-$bin/quorvane-discovery}"
fi
exec node bench/sync/sync_bench.mjs "$@"
