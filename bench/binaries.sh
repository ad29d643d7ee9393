# Sourced by the browser benchmarks' run scripts (from the project root, after scripts/env.sh):
#   bench_binaries bridge call discovery
# builds the named programs in the build directory unless QUORVANE_BRIDGE, QUORVANE_CALL and
# QUORVANE_DISCOVERY_BIN already name them, and exports those variables.
bench_binaries() {
  local build="$QUORVANE_BUILD_DIR" bin targets=() name var
  case "$build" in /*) bin="$build/bin" ;; *) bin="$PWD/$build/bin" ;; esac
  for name in "$@"; do
    case "$name" in
      bridge) var=QUORVANE_BRIDGE ;;
      call) var=QUORVANE_CALL ;;
      discovery) var=QUORVANE_DISCOVERY_BIN ;;
      *) echo "bench_binaries: unknown program $name" >&2; return 1 ;;
    esac
    [ -n "${!var:-}" ] || targets+=("quorvane-$name")
  done
  [ ${#targets[@]} -gt 0 ] || return 0
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  CCACHE_BASEDIR="$PWD" cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
  export QUORVANE_BRIDGE="${QUORVANE_BRIDGE:-$bin/quorvane-bridge}"
  export QUORVANE_CALL="${QUORVANE_CALL:-$bin/quorvane-call}"
  export QUORVANE_DISCOVERY_BIN="${QUORVANE_DISCOVERY_BIN:-$bin/quorvane-discovery}"
}
