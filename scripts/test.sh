#!/usr/bin/env bash
# Installs what is missing, builds once, and runs every test: native (ctest), front-end
# unit tests, integration tests against the real discovery server, and the end-to-end
# browser tests against the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh  # after set-up, which may have fetched a Node of its own
scripts/build.sh

if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QT_QPA_PLATFORM=offscreen

echo "[test] native tests"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300

echo "[test] front-end unit tests"
(cd frontend && npx tsc --noEmit -p . && npx vitest run)

if [ -f frontend/vitest.integration.config.ts ]; then
  echo "[test] front-end integration tests"
  (cd frontend && npx vitest run --config vitest.integration.config.ts)
fi

if [ -f frontend/tests/e2e/run.mjs ]; then
  echo "[test] end-to-end tests"
  (cd frontend && node tests/e2e/run.mjs)
fi
echo "[test] all passed"
