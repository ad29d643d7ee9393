#!/usr/bin/env bash
# Builds both Debian packages from the build tree, checks them (lintian, the desktop
# entry, the AppStream metainfo, the systemd unit, the AppArmor profile), installs them
# with apt-get on this machine, runs what they installed, and purges them again, checking
# that every installed file went and that user data stayed.
#
# Needs root (it installs packages and makes a user). Not root: skipped with one line,
# except under CI, where it fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh

if [ "$(id -u)" -ne 0 ]; then
  if [ -n "${CI:-}" ]; then
    echo "[package] FAILED: the package test must run as root under CI (it installs the packages with apt-get)" >&2
    exit 1
  fi
  echo "[package] skipped: not root (the package test installs the packages with apt-get and adds a user)"
  exit 0
fi

# One run at a time on a machine: the packages' names are the machine's, not the run's.
exec 9>/run/lock/quorvane-package-test.lock
flock 9

fail() {
  echo "[package] FAILED: $*" >&2
  exit 1
}
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@"; }

work=$(mktemp -d /tmp/quorvane-package-test.XXXXXX)
user="qvpkg$$"
discovery_pid=""
installed=0
cleanup() {
  local status=$?
  [ -z "$discovery_pid" ] || kill "$discovery_pid" 2>/dev/null || true
  if [ "$installed" = 1 ]; then apt_get purge quorvane quorvane-discovery >/dev/null 2>&1 || true; fi
  if id "$user" >/dev/null 2>&1; then userdel --remove "$user" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# 1. The packages, from the tree the tests built.
mapfile -t debs < <(scripts/package.sh | grep '\.deb$')
[ ${#debs[@]} -eq 2 ] || fail "package.sh made ${#debs[@]} packages, not 2"
app_deb=$(printf '%s\n' "${debs[@]}" | grep '/quorvane_')
server_deb=$(printf '%s\n' "${debs[@]}" | grep '/quorvane-discovery_')
version=$(dpkg-deb -f "$app_deb" Version)
tests/package/lint.sh "$app_deb" "$server_deb"
for deb in "$app_deb" "$server_deb"; do
  echo "[package] $(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
  echo "[package]   Depends: $(dpkg-deb -f "$deb" Depends)"
done
dpkg-deb -f "$server_deb" Depends | grep -qi 'qt' && fail "quorvane-discovery depends on Qt"

# 2. Installed on this machine.
installed=1
apt_get install "$app_deb" "$server_deb" >/dev/null
dpkg-query -L quorvane quorvane-discovery | sort -u >"$work/files"  # conffiles included
echo "[package] installed: $(grep -c . "$work/files") paths"

for program in quorvane quorvane-call quorvane-bridge quorvane-discovery; do
  answer=$("/usr/bin/$program" --version)
  [ "$answer" = "$program $version" ] || fail "$program --version answered '$answer', not '$program $version'"
  grep -q "^usage: $program" <<<"$("/usr/bin/$program" --help)" || fail "$program --help shows no usage"
done
grep -q -- '--version' <<<"$(/usr/bin/quorvane --help)" || fail "quorvane --help lists no --version"
echo "[package] quorvane --version: $(/usr/bin/quorvane --version) (and so answer quorvane-call, quorvane-bridge, quorvane-discovery)"
for program in /usr/bin/quorvane /usr/bin/quorvane-call /usr/bin/quorvane-bridge /usr/bin/quorvane-discovery /usr/lib/quorvane/extensions/crsqlite.so; do
  missing=$(ldd "$program" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$program: $missing"
done

# 3. The files for the desktop and the service manager, as installed.
desktop-file-validate /usr/share/applications/com.quorvane.desktop.desktop || fail "desktop-file-validate"
echo "[package] desktop-file-validate: passed"
appstreamcli validate --no-net /usr/share/metainfo/com.quorvane.desktop.metainfo.xml >"$work/appstream" 2>&1 ||
  { cat "$work/appstream"; fail "appstreamcli validate --no-net"; }
echo "[package] appstreamcli validate --no-net: passed"
# Each PNG icon is as large as its folder says (width and height from its IHDR chunk).
for size in 16 22 24 32 48 64 128 256 512; do
  png=/usr/share/icons/hicolor/${size}x${size}/apps/com.quorvane.desktop.png
  read -r w3 w2 w1 w0 h3 h2 h1 h0 < <(od -An -tu1 -j16 -N8 "$png")
  width=$(((w3 << 24) | (w2 << 16) | (w1 << 8) | w0))
  height=$(((h3 << 24) | (h2 << 16) | (h1 << 8) | h0))
  [ "${width}x${height}" = "${size}x${size}" ] || fail "$png is ${width}x${height}, not ${size}x${size}"
done
[ -f /usr/share/icons/hicolor/scalable/apps/com.quorvane.desktop.svg ] || fail "no scalable icon"
systemd-analyze verify /lib/systemd/system/quorvane-discovery.service || fail "systemd-analyze verify"
echo "[package] systemd-analyze verify: passed"
# The userns rule came with AppArmor 4.0; an older parser refuses it. There the rest of
# the profile is still checked.
printf 'profile probe flags=(unconfined) {\n  userns,\n}\n' >"$work/probe"
parser_version=$(apparmor_parser --version | head -n 1)
if apparmor_parser --skip-kernel-load --skip-cache "$work/probe" >/dev/null 2>&1; then
  apparmor_parser --skip-kernel-load --skip-cache /etc/apparmor.d/quorvane || fail "apparmor_parser refuses the profile"
  echo "[package] apparmor_parser --skip-kernel-load: the profile passes ($parser_version knows userns)"
else
  sed -e '/^abi </d' -e '/^ *userns,$/d' /etc/apparmor.d/quorvane >"$work/profile-without-userns"
  apparmor_parser --skip-kernel-load --skip-cache "$work/profile-without-userns" >/dev/null 2>&1 ||
    fail "apparmor_parser refuses the profile even without its userns rule"
  echo "[package] apparmor_parser: $parser_version does not know userns: the profile is checked without its userns rule and abi line"
fi

# The postinst loads the profile where AppArmor is on, and a parser that refuses it does
# not fail the installation. Here (in a mount namespace of its own) AppArmor is made to
# look enabled, and this machine's parser, asked to load the profile, refuses it: it
# knows no userns rule, or there is no AppArmor in the kernel to load it into.
postinst_log="$work/postinst.log"
if ! unshare --mount sh -c '
    mount -t tmpfs none /sys/module && mkdir -p /sys/module/apparmor/parameters &&
    echo Y >/sys/module/apparmor/parameters/enabled &&
    /var/lib/dpkg/info/quorvane.postinst configure' >"$postinst_log" 2>&1; then
  cat "$postinst_log"
  fail "postinst failed where the AppArmor parser refused the profile"
fi
grep -q '^quorvane: the AppArmor profile /etc/apparmor.d/quorvane was not loaded: ' "$postinst_log" ||
  fail "postinst did not say that the profile was not loaded: $(cat "$postinst_log")"
echo "[package] postinst with AppArmor on and the profile refused: succeeds and says: $(head -n 1 "$postinst_log")"

# 4. The installed application, as root and as a new ordinary user.
useradd --create-home --shell /usr/sbin/nologin --user-group "$user"
user_home=$(getent passwd "$user" | cut -d: -f6)
root_data="$work/root-data"
QUORVANE_SHELL=/usr/bin/quorvane node tests/package/installed_shell.mjs "$root_data" "$(id -u "$user")" "$(id -g "$user")" "$user_home" ||
  fail "the installed application"

# 5. The installed discovery server, started with the options of its defaults file (the
#    active line and the TURN example), on a free loopback port instead of 0.0.0.0:9090,
#    with a TURN secret made by the unit's own ExecStartPre command.
state="$work/discovery-state"
mkdir -p "$state"
make_secret=$(sed -n 's/^ExecStartPre=//p' /lib/systemd/system/quorvane-discovery.service | sed 's/\$\$/$/g')
(umask 0077 && STATE_DIRECTORY="$state" && export STATE_DIRECTORY && eval "$make_secret")
grep -qE '^[0-9a-f]{64}$' "$state/turn-secret" || fail "the unit's ExecStartPre made no 64-digit secret"
[ "$(stat -c %a "$state/turn-secret")" = 600 ] || fail "the TURN secret is readable by others"
default_options=$(. /etc/default/quorvane-discovery && echo "$QUORVANE_DISCOVERY_OPTIONS")
turn_options=$(sed -nE 's/^#QUORVANE_DISCOVERY_OPTIONS="(.*)"$/\1/p' /etc/default/quorvane-discovery)
[ -n "$default_options" ] && [ -n "$turn_options" ] || fail "the defaults file has no options line and TURN example"

# discovery_health OPTIONS...: starts the server, waits for its "listening" line (printed
# into $listening), answers /health into $health, and stops it.
discovery_health() {
  local fd line port=""
  exec {fd}< <(exec /usr/bin/quorvane-discovery "$@" 2>&1)
  discovery_pid=$!
  listening=""
  while [ -z "$listening" ] && IFS= read -r -t 30 -u "$fd" line; do
    if grep -q '"event":"listening"' <<<"$line"; then listening=$line; fi
  done
  port=$(sed -nE 's/.*"port":([0-9]+).*/\1/p' <<<"$listening")
  [ -n "$port" ] || fail "quorvane-discovery $* printed no listening line"
  health=$(curl -fsS -m 5 "http://127.0.0.1:$port/health")
  kill "$discovery_pid"
  discovery_pid=""
  exec {fd}<&-
  grep -qE '^\{"nodes":[0-9]+,"peers":0\}$' <<<"$health" || fail "/health answered $health"
}
loopback() { sed -e 's#--listen [^ ]*#--listen 127.0.0.1:0#' -e "s#/var/lib/quorvane-discovery/turn-secret#$state/turn-secret#" <<<"$1"; }
# shellcheck disable=SC2046  # the options are split into words as systemd splits them
discovery_health $(loopback "$default_options")
echo "[package] quorvane-discovery /health with the default options: $health"
# shellcheck disable=SC2046
discovery_health $(loopback "$turn_options")
grep -q '"stun":1' <<<"$listening" && grep -q '"turn":1' <<<"$listening" || fail "the TURN example hands out no STUN and TURN server: $listening"
echo "[package] quorvane-discovery with the TURN example and the unit's secret: one STUN and one TURN server, /health $health"

# 6. Purged: every installed file is gone, the users' data stays.
apt_get purge quorvane quorvane-discovery >/dev/null
installed=0
left=()
while read -r installed_path; do
  [ -e "$installed_path" ] || [ -L "$installed_path" ] || continue
  # Directories other packages hold files in or own too (/usr/bin, /etc/default, the
  # icon theme's folders...) stay; any other would be ours, left behind.
  if [ -d "$installed_path" ] && { [ -n "$(ls -A "$installed_path")" ] || dpkg-query -S "$installed_path" >/dev/null 2>&1; }; then
    continue
  fi
  left+=("$installed_path")
done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
[ -f "$root_data/quorvane.db" ] || fail "purge took root's data directory"
[ -f "$user_home/quorvane-data/quorvane.db" ] || fail "purge took the user's data directory"
echo "[package] purged: none of the $(grep -c . "$work/files") installed paths is left; both data directories stay"
echo "[package] passed"
