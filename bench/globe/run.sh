#!/usr/bin/env bash
# The globe figures: a Chromium page (SwiftShader WebGL) over a bridge, and the start-up to the
# set-up screen before and after, the "before" front end built from a git ref (default main).
#   bench/globe/run.sh [--before-ref REF] [globe_bench.mjs options]
# Builds quorvane-bridge unless QUORVANE_BRIDGE names one; both front ends are Vite builds served
# in place of the bridge's bundle, so the two start-ups differ only in the front end.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
build="$QUORVANE_BUILD_DIR"
case "$build" in /*) bin="$build/bin" ;; *) bin="$PWD/$build/bin" ;; esac
ref=main
if [ "${1:-}" = --before-ref ]; then ref="$2"; shift 2; fi
if [ -z "${QUORVANE_BRIDGE:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  CCACHE_BASEDIR="$PWD" cmake --build "$build" -j"$(nproc)" --target quorvane-bridge
  export QUORVANE_BRIDGE="$bin/quorvane-bridge"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd frontend && npx vite build --outDir "$work/after" --emptyOutDir >/dev/null)
mkdir -p "$work/before-src"
git archive "$ref" frontend | tar -x -C "$work/before-src"
ln -s "$PWD/frontend/node_modules" "$work/before-src/frontend/node_modules"
(cd "$work/before-src/frontend" && npx vite build --outDir "$work/before" --emptyOutDir >/dev/null)
node bench/globe/globe_bench.mjs --before "$work/before" --after "$work/after" "$@"
