#!/usr/bin/env bash
# Builds the Debian packages quorvane and quorvane-discovery from the build tree (build/,
# or $QUORVANE_BUILD_DIR; configured and built first where needed) into build/packages/,
# and prints their paths. QUORVANE_DEFAULT_SERVER=ws://HOST:PORT sets the discovery server
# the packaged application uses by default; it stays in that tree's CMake cache (the tests
# expect the local default), so give such a build a tree of its own, e.g.
#   QUORVANE_BUILD_DIR=build-friends QUORVANE_DEFAULT_SERVER=ws://HOST:9090 scripts/package.sh
#   scripts/package.sh            build both packages
#   scripts/package.sh --lint     and run lintian on them (errors fail; warnings listed)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
export CCACHE_BASEDIR="$PWD"
build="$QUORVANE_BUILD_DIR"

configure=()
if [ -n "${QUORVANE_DEFAULT_SERVER:-}" ]; then configure+=("-DQUORVANE_DEFAULT_SERVER=$QUORVANE_DEFAULT_SERVER"); fi
if [ ! -f "$build/build.ninja" ] || [ ${#configure[@]} -gt 0 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
fi
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "package: $build has no packaging rules (rsvg-convert missing? scripts/setup.sh installs it)" >&2
  exit 1
fi
# Only what the packages hold; CPack's install step builds nothing more.
cmake --build "$build" -j"${QUORVANE_JOBS:-$(nproc)}" --target quorvane quorvane-call quorvane-bridge crsqlite quorvane-discovery package_files
rm -f "$build"/packages/*.deb
mkdir -p "$build/packages"
if ! (cd "$build" && cpack -G DEB) >"$build/packages/cpack.log" 2>&1; then
  cat "$build/packages/cpack.log" >&2
  exit 1
fi
ls "$PWD/$build"/packages/*.deb

if [ "${1:-}" = --lint ]; then
  exec tests/package/lint.sh "$build"/packages/*.deb
fi
