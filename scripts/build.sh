#!/usr/bin/env bash
# Configures (once) and builds everything into build/ (or $QUORVANE_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
# Compiler cache entries shared between checkouts of the project.
export CCACHE_BASEDIR="$PWD"
if [ ! -f "$QUORVANE_BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$QUORVANE_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$QUORVANE_BUILD_DIR" -j"$(nproc)"
