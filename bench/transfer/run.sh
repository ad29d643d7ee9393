#!/usr/bin/env bash
# The file-transfer figures: two Chromium pages, a bridge each, the discovery server.
#   bench/transfer/run.sh [transfer_bench.mjs options]
# Builds quorvane-bridge, quorvane-call and quorvane-discovery in the build directory unless
# QUORVANE_BRIDGE, QUORVANE_CALL and QUORVANE_DISCOVERY_BIN name the binaries to use.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
source bench/binaries.sh
bench_binaries bridge call discovery
exec node bench/transfer/transfer_bench.mjs "$@"
