#!/usr/bin/env bash
# The network rig's figures (as root): link set-up per NAT kind beside loopback, the sealed
# round trip on the impaired relayed path against a bare echo, and bare throughput direct
# and relayed.
#   bench/netrig/run.sh [--links 10] [--round-trips 20] [--seconds 4]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
if [ "$(id -u)" -ne 0 ]; then echo "[bench] netrig_bench needs root (network namespaces)" >&2; exit 2; fi
build="$QUORVANE_BUILD_DIR"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
CCACHE_BASEDIR="$PWD" cmake --build "$build" -j"$(nproc)" --target quorvane-bridge quorvane-discovery
exec node bench/netrig/netrig_bench.mjs "$@"
