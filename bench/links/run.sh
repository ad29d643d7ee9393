#!/usr/bin/env bash
# The peer-link figures: two Chromium pages, a bridge each, the discovery server.
#   bench/links/run.sh [links_bench.mjs options]
# Builds quorvane-bridge and quorvane-discovery in the build directory unless
# QUORVANE_BRIDGE and QUORVANE_DISCOVERY_BIN (or QUORVANE_DISCOVERY) name the binaries to use.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
build="$QUORVANE_BUILD_DIR"
case "$build" in /*) bin="$build/bin" ;; *) bin="$PWD/$build/bin" ;; esac
export QUORVANE_DISCOVERY_BIN="${QUORVANE_DISCOVERY_BIN:-${QUORVANE_DISCOVERY:-}}"
if [ -z "${QUORVANE_BRIDGE:-}" ] || [ -z "$QUORVANE_DISCOVERY_BIN" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  CCACHE_BASEDIR="$PWD" cmake --build "$build" -j"$(nproc)" --target quorvane-bridge quorvane-discovery
  export QUORVANE_BRIDGE="${QUORVANE_BRIDGE:-$bin/quorvane-bridge}"
  export QUORVANE_DISCOVERY_BIN="${QUORVANE_DISCOVERY_BIN:-$bin/quorvane-discovery}"
fi
exec node bench/links/links_bench.mjs "$@"
