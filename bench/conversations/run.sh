#!/usr/bin/env bash
# The conversation figures: Chromium pages of the whole front end, a bridge each, the discovery server.
#   bench/conversations/run.sh [conversations_bench.mjs options]
#   bench/conversations/run.sh open_sealed [open_sealed_bench.mjs options]   opening a conversation of sealed messages
# Builds quorvane-bridge, quorvane-call, quorvane-discovery and the desktop shell (quorvane, for
# --shell) in the build directory unless QUORVANE_BRIDGE, QUORVANE_CALL and QUORVANE_DISCOVERY_BIN
# name the binaries to use (QUORVANE_SHELL names the shell's).
# QUORVANE_E2E_DIST=<vite build output> serves that front end in place of the bridge's bundle.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
build="$QUORVANE_BUILD_DIR"
case "$build" in /*) bin="$build/bin" ;; *) bin="$PWD/$build/bin" ;; esac
if [ -z "${QUORVANE_BRIDGE:-}" ] || [ -z "${QUORVANE_CALL:-}" ] || [ -z "${QUORVANE_DISCOVERY_BIN:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  # The desktop shell too, for --shell, when this build has it.
  shell=()
  if ninja -C "$build" -t query quorvane >/dev/null 2>&1; then shell=(quorvane); fi
  CCACHE_BASEDIR="$PWD" cmake --build "$build" -j"$(nproc)" --target quorvane-bridge quorvane-call quorvane-discovery "${shell[@]}"
  export QUORVANE_BRIDGE="${QUORVANE_BRIDGE:-$bin/quorvane-bridge}"
  export QUORVANE_CALL="${QUORVANE_CALL:-$bin/quorvane-call}"
  export QUORVANE_DISCOVERY_BIN="${QUORVANE_DISCOVERY_BIN:-$bin/quorvane-discovery}"
  export QUORVANE_SHELL="${QUORVANE_SHELL:-$bin/quorvane}"
fi
script=conversations_bench.mjs
if [ "${1:-}" = open_sealed ]; then shift; script=open_sealed_bench.mjs; fi
exec node "bench/conversations/$script" "$@"
