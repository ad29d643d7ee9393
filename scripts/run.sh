#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop application. A local
# discovery server is started on the default address when none answers there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh  # after set-up, which may have fetched a Node of its own
scripts/build.sh

if ! curl -fsS -m 1 http://127.0.0.1:9090/health >/dev/null 2>&1; then
  "$QUORVANE_BUILD_DIR"/bin/quorvane-discovery --listen 127.0.0.1:9090 >/tmp/quorvane-discovery.log 2>&1 &
  discovery_pid=$!
  trap 'kill $discovery_pid 2>/dev/null || true' EXIT
fi

# Chromium's sandbox refuses to run as root.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no desktop session: starting under xvfb-run"
  xvfb-run -a -s "-screen 0 1280x800x24" "$QUORVANE_BUILD_DIR"/bin/quorvane "$@"
else
  "$QUORVANE_BUILD_DIR"/bin/quorvane "$@"
fi
