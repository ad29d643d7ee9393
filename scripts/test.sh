#!/usr/bin/env bash
# Installs what is missing, builds once, and runs every test: native (ctest), front-end
# lint and unit tests, integration tests against the real discovery server, the end-to-end browser tests
# against the bridge, and (as root) the network rig. Each step prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

# step "what" [seconds]: prints what was done, with the wall time and the CPU time (user
# and system, of every program it ran) since the last step.
started=$SECONDS
step_started=$SECONDS
step_cpu=0
times_file=$(mktemp)
typecheck_log=$(mktemp)
lint_log=$(mktemp)
trap 'rm -f "$times_file" "$typecheck_log" "$lint_log"' EXIT
step() {
  times >"$times_file"  # not in a subshell: its second line is this shell's finished children
  local cpu
  cpu=$(awk 'NR == 2 { for (i = 1; i <= NF; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] } printf "%d", n }' "$times_file")
  echo "[test] $1 (${2:-$((SECONDS - step_started))} s, $((cpu - step_cpu)) s CPU)"
  step_cpu=$cpu
  step_started=$SECONDS
}

scripts/setup.sh
source scripts/env.sh  # after set-up, which may have fetched a Node of its own
step "set-up done"
scripts/build.sh
step "build done"

if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QT_QPA_PLATFORM=offscreen

# The front end's type check needs one core for about 15 s, its lint (ESLint with the
# import-boundary check) about 20 s of CPU, and neither needs anything the native tests use:
# they run beside them, and their output is shown once they are done.
(cd frontend && npx tsc --noEmit -p .) >"$typecheck_log" 2>&1 &
typecheck=$!
(cd frontend && npm run --silent lint) >"$lint_log" 2>&1 &
lint=$!

echo "[test] native tests"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
step "native tests passed"

# Builds the Debian packages from this tree, installs them with apt-get, runs what they
# installed and purges them (tests/package/package_test.sh: as root; otherwise skipped,
# except under CI).
echo "[test] package test"
tests/package/package_test.sh
step "package test done"

# The same native tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize.sh, build-asan/) stay outside the default run: a cold build costs
# about 870 s of CPU, over 7 minutes on two cores. QUORVANE_SANITIZE=1 adds them here.
if [ "${QUORVANE_SANITIZE:-0}" = 1 ]; then
  scripts/sanitize.sh
  step "sanitizer tests passed"
fi

echo "[test] front-end type check, lint and unit tests"
if ! wait "$typecheck"; then
  cat "$typecheck_log"
  echo "[test] front-end type check failed"
  exit 1
fi
cat "$typecheck_log"
if ! wait "$lint"; then
  cat "$lint_log"
  echo "[test] front-end lint failed"
  exit 1
fi
cat "$lint_log"
(cd frontend && npx vitest run)
step "front-end unit tests passed"

if [ -f frontend/vitest.integration.config.ts ]; then
  echo "[test] front-end integration tests"
  (cd frontend && npx vitest run --config vitest.integration.config.ts)
  step "front-end integration tests passed"
fi

if [ -f frontend/tests/e2e/run.mjs ]; then
  echo "[test] end-to-end tests"
  (cd frontend && node tests/e2e/run.mjs)
  step "end-to-end tests passed"
fi
# The network rig (tests/netrig): network namespaces with NAT routers, coturn and the
# discovery server, two clients in their homes. It needs root; under CI a missing tool fails.
if [ "$(id -u)" -eq 0 ]; then
  echo "[test] network rig tests"
  node --test --test-concurrency=2 tests/netrig/*.test.mjs
  step "network rig tests passed"
else
  echo "[test] network rig tests skipped: they need root (network namespaces)"
fi
step_cpu=0
step "all passed" "$((SECONDS - started))"
