#!/usr/bin/env bash
# The call figures: two Chromium pages with fake devices, a bridge each, the discovery server.
#   bench/calls/run.sh [calls_bench.mjs options]
# Builds quorvane-bridge and quorvane-discovery in the build directory unless
# QUORVANE_BRIDGE and QUORVANE_DISCOVERY_BIN name the binaries to use.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
source bench/binaries.sh
bench_binaries bridge discovery
exec node bench/calls/calls_bench.mjs "$@"
