#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Quorvane.
# Idempotent, and quiet when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
source scripts/node.sh

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl ca-certificates
  libsodium-dev libargon2-dev nlohmann-json3-dev libbrotli-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-tools-dev-tools
  chromium xvfb xauth minisign argon2 python3
  librsvg2-bin  # rsvg-convert: the package's PNG icons, rendered from the SVG at build time
  lintian desktop-file-utils appstream  # package checks: lintian, desktop-file-validate, appstreamcli
  systemd man-db  # systemd-analyze verify of the server's unit (it opens the unit's man page)
  apparmor  # apparmor_parser: checks the desktop application's AppArmor profile
  nftables  # the network rig (tests/netrig): NAT routers, loss and partitions
  coturn    # the network rig's STUN and TURN server
  vde2      # the network rig's delayed links (vde_switch, wirefilter): the kernel may lack netem
  nats-server libnats-dev  # discovery clusters: the NATS server (tests start their own) and its C client
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node and npm: the machine's own when the front end's tools support it, else a pinned
# build in .tools/node (scripts/env.sh puts it first on PATH for every script).
ensure_node "$QUORVANE_NODE_PREFIX"

# Front-end packages, from the committed lock file; redone only when the lock changes.
stamp=frontend/node_modules/.lock-hash
want=$(sha256sum frontend/package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "[setup] installing front-end packages"
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" > "$stamp"
fi
