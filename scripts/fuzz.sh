#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang, libFuzzer and the address and undefined-
# behaviour sanitizers into build-fuzz/, and runs each for a bounded time, side by side
# (one core each), starting from the seed corpora in fuzz/corpus/ and the inputs that once
# failed in fuzz/regressions/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   SECONDS per target (default 60); TARGETs among
#                                           registry_args, discovery_frames, change_import
#
# Each run keeps what it learnt in build-fuzz/fuzz-runs/TARGET/corpus (the next run goes on
# from there) and prints executions per second and libFuzzer's coverage (cov: edges, ft:
# features) at the end. A crash, a sanitizer report or a broken invariant fails the script
# and leaves the reproducer in build-fuzz/fuzz-runs/TARGET/, with the command that replays it.
# QUORVANE_FUZZ_JOBS sets the build's parallelism (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(registry_args discovery_frames change_import); fi
case "$seconds" in '' | *[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;; esac

# clang 14 (Debian 12's), its libFuzzer and sanitizer runtimes, and the symbolizer that
# turns sanitizer reports into file and line.
if ! command -v clang++-14 >/dev/null || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  ! command -v llvm-symbolizer-14 >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: clang-14, libclang-rt-14-dev and llvm-14 are needed; install them as root" >&2
    exit 1
  fi
  echo "[fuzz] installing clang-14, libclang-rt-14-dev, llvm-14"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev llvm-14 >/dev/null
fi

build=build-fuzz
export CCACHE_BASEDIR="$PWD"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DQUORVANE_BUILD_FUZZ=ON -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_BUILD_SHELL=OFF >/dev/null
fi
echo "[fuzz] building the targets into $build/"
cmake --build "$build" --target fuzz_targets -j"${QUORVANE_FUZZ_JOBS:-8}"

# Per target: the largest input and the longest a single input may take.
declare -A max_len=([registry_args]=16384 [discovery_frames]=131072 [change_import]=65536)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_SYMBOLIZER_PATH
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-14)

pids=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$target"
  if [ -z "${max_len[$target]:-}" ] || [ ! -x "$binary" ]; then
    echo "fuzz: unknown target '$target' (registry_args, discovery_frames, change_import)" >&2
    exit 2
  fi
  run="$build/fuzz-runs/$target"
  mkdir -p "$run/corpus"
  rm -f "$run/log" "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-*  # an earlier run's reproducers
  echo "[fuzz] $target: ${seconds} s from fuzz/corpus/$target (log: $run/log)"
  dict=()
  if [ -f "fuzz/dicts/$target.dict" ]; then dict=(-dict="fuzz/dicts/$target.dict"); fi
  # Inputs that once failed (fixed since) are seeds too.
  regressions=()
  if [ -d "fuzz/regressions/$target" ]; then regressions=("fuzz/regressions/$target"); fi
  (
    "$binary" "$run/corpus" "fuzz/corpus/$target" "${regressions[@]}" "${dict[@]}" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
      -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$run/" >"$run/log" 2>&1
  ) &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then failed=1; fi
done

printf '\n%-18s %12s %9s %7s %7s %8s %10s  %s\n' target executions exec/s cov ft corpus bytes result
for target in "${targets[@]}"; do
  run="$build/fuzz-runs/$target"
  # The last status line: "#N ... cov: C ft: F corp: K/SIZE exec/s: E ..."
  status=$(grep -E '^#[0-9]+' "$run/log" | grep ' cov: ' | tail -n 1 || true)
  field() { sed -nE "s/.* $1: ([^ ]+).*/\\1/p" <<<"$status"; }
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$run/log" | tail -n 1)
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$run/log" | tail -n 1)
  corp=$(field corp)
  artifacts=$(ls "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-* 2>/dev/null || true)
  result=ok
  if [ -n "$artifacts" ] || grep -qE '^==[0-9]+==ERROR|invariant violated|deadly signal' "$run/log"; then result=FAILED; fi
  printf '%-18s %12s %9s %7s %7s %8s %10s  %s\n' "$target" "${execs:-?}" "${rate:-?}" "$(field cov)" "$(field ft)" \
    "${corp%%/*}" "${corp#*/}" "$result"
  if [ "$result" = FAILED ]; then
    failed=1
    grep -E 'invariant violated|^==[0-9]+==ERROR|^SUMMARY' "$run/log" | head -n 5 | sed 's/^/    /'
    for a in $artifacts; do echo "    reproduce: $build/fuzz/fuzz_$target $a"; done
  fi
done
exit "$failed"
