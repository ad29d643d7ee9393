#!/usr/bin/env bash
# Builds the benchmarks (not part of the ordinary build) and runs them one after another;
# each prints its figures beside a raw baseline measured in the same run.
#   scripts/bench.sh                    every benchmark
#   scripts/bench.sh store_bench ...    only those named (extra flags: BENCH_ARGS="...")
#   scripts/bench.sh links_bench [...]  only the peer-link figures (options: bench/links/README.md)
#   scripts/bench.sh conversations_bench [...]  the conversation figures (options: bench/conversations/README.md)
#   scripts/bench.sh open_sealed_bench [...]    opening a conversation of sealed messages (the same README)
#   scripts/bench.sh groups_native_bench [...]  the group figures over a real bridge (options: bench/groups/README.md)
#   scripts/bench.sh calls_bench [...]          the call figures, two Chromium pages (options: bench/calls/README.md)
#   scripts/bench.sh globe_bench [...]          the globe's frames and the start-up before and after (options: bench/globe/README.md)
#   scripts/bench.sh transfer_bench [...]       the file-transfer figures (options: bench/transfer/README.md)
#   scripts/bench.sh sync_bench [...]           a new device catching up (options: bench/sync/README.md)
#   scripts/bench.sh netrig_bench [...]         the network rig's figures, as root (options: bench/netrig/README.md)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
export CCACHE_BASEDIR="$PWD"
# The peer-link figures (Chromium pages, two bridges, the discovery server) have their own script.
if [ "${1:-}" = links_bench ]; then shift; exec bench/links/run.sh "$@"; fi
# So have the conversation figures (Chromium pages over bridges) and the group figures over a real bridge.
if [ "${1:-}" = conversations_bench ]; then shift; exec bench/conversations/run.sh "$@"; fi
if [ "${1:-}" = open_sealed_bench ]; then shift; exec bench/conversations/run.sh open_sealed "$@"; fi
if [ "${1:-}" = groups_native_bench ]; then shift; exec bench/groups/run.sh "$@"; fi
if [ "${1:-}" = calls_bench ]; then shift; exec bench/calls/run.sh "$@"; fi
if [ "${1:-}" = globe_bench ]; then shift; exec bench/globe/run.sh "$@"; fi
if [ "${1:-}" = transfer_bench ]; then shift; exec bench/transfer/run.sh "$@"; fi
if [ "${1:-}" = sync_bench ]; then shift; exec bench/sync/run.sh "$@"; fi
# The network rig's figures need root and build their own rig of namespaces.
if [ "${1:-}" = netrig_bench ]; then shift; exec bench/netrig/run.sh "$@"; fi
all=(registry_bench crypto_bench decrypt_batch_bench store_bench replication_bench core_replication_bench channel_bench discovery_load)
selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${all[@]}")
for name in "${selected[@]}"; do
  case " ${all[*]} " in *" $name "*) ;; *) echo "[bench] unknown benchmark: $name (known: ${all[*]})" >&2; exit 2 ;; esac
done

build="$QUORVANE_BUILD_DIR"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# A benchmark whose subject is switched off in this build (the shell, the server) is left out.
targets=()
for name in "${selected[@]}"; do
  if ninja -C "$build" -t query "$name" >/dev/null 2>&1; then targets+=("$name"); else echo "[bench] $name: not in this build"; fi
done
[ ${#targets[@]} -gt 0 ] || exit 0
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
for name in "${targets[@]}"; do
  echo "[bench] $name"
  # shellcheck disable=SC2086  # BENCH_ARGS is split into flags on purpose
  "$build/bin/$name" ${BENCH_ARGS:-}
done
# With no names given, the peer-link figures follow.
if [ $# -eq 0 ]; then
  bench/links/run.sh
  bench/conversations/run.sh
  bench/conversations/run.sh open_sealed
  bench/groups/run.sh
fi
