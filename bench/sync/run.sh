#!/usr/bin/env bash
# The catch-up figures of a new device: Chromium pages of the whole front end, a bridge each, the discovery server.
#   bench/sync/run.sh [sync_bench.mjs options]
# Builds quorvane-bridge, quorvane-call and quorvane-discovery in the build directory unless
# QUORVANE_BRIDGE, QUORVANE_CALL and QUORVANE_DISCOVERY_BIN name the binaries to use.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
source bench/binaries.sh
bench_binaries bridge call discovery
exec node bench/sync/sync_bench.mjs "$@"
