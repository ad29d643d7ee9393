#!/usr/bin/env bash
# quorvane-call against fresh data directories: directory creation with missing
# parents, the file modes, the schema version, the database as Debian's sqlite3 sees it,
# start-up without the replication extension, and a failing start-up.
set -euo pipefail
bin="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

# 1. Parents that do not exist yet are created; the directory and the database are
#    private to the user.
dir="$work/not/yet/there"
answers=$(printf '%s\n' '{"cmd":"db_get_migration_version"}' '{"cmd":"db_get_migration_version","args":{"unknown":1}}' \
  '{"cmd":"no_such_command","args":{}}' 'not json' \
  | QUORVANE_DATA_DIR="$dir" "$bin/quorvane-call" 2>"$work/stderr1")
check "answers" '{"ok":25}
{"ok":25}
{"err":"Command no_such_command not found"}
{"err":"invalid call: expected {\"cmd\": NAME, \"args\": {...}}"}' "$answers"
check "data dir mode" 700 "$(stat -c %a "$dir")"
check "database mode" 600 "$(stat -c %a "$dir/quorvane.db")"
check "integrity" ok "$(sqlite3 "$dir/quorvane.db" 'PRAGMA integrity_check')"
check "first start log" 1 "$(grep -c '^\[db\] migrations complete: v0 -> v25 (23 applied)$' "$work/stderr1")"

# 2. A second start finds the schema current.
QUORVANE_DATA_DIR="$dir" "$bin/quorvane-call" </dev/null 2>"$work/stderr2" >/dev/null
check "second start log" 1 "$(grep -c '^\[db\] schema up to date at v25$' "$work/stderr2")"

# 3. Without the extension the application still starts and says so; finalizing at exit
#    fails and is only logged.
dir3="$work/plain"
answer=$(echo '{"cmd":"db_get_migration_version"}' \
  | QUORVANE_SKIP_BUILD_EXTENSION=1 QUORVANE_DATA_DIR="$dir3" "$bin/quorvane-call" 2>"$work/stderr3")
check "plain answer" '{"ok":25}' "$answer"
check "not found line" 1 "$(grep -c '^\[db\] cr-sqlite extension not found, running without CRDT sync$' "$work/stderr3")"
check "finalize logged" 1 "$(grep -c '^\[db\] crsql_finalize error on exit: crsql_finalize failed: no such function: crsql_finalize$' "$work/stderr3")"

# 4. The default data directory follows XDG_DATA_HOME.
home="$work/home"
mkdir -p "$home"
echo '{"cmd":"db_get_migration_version"}' | env -u QUORVANE_DATA_DIR HOME="$home" XDG_DATA_HOME="$home/xdg" \
  "$bin/quorvane-call" >/dev/null 2>&1
check "xdg data dir" yes "$([ -f "$home/xdg/com.quorvane.desktop/quorvane.db" ] && echo yes || echo no)"

# 5. A data directory that cannot be created stops start-up with the setup text.
touch "$work/a-file"
set +e
QUORVANE_DATA_DIR="$work/a-file/sub" "$bin/quorvane-call" </dev/null >/dev/null 2>"$work/stderr5"
status=$?
set -e
check "setup failure status" 1 "$status"
check "setup failure text" 1 "$(grep -c '^Failed to setup app: error encountered during setup hook: failed to create data dir: ' "$work/stderr5")"

# 6. An argument nested 100 000 levels deep is refused before it is parsed; the calls
#    around it are answered as usual.
open=$(head -c 100000 /dev/zero | tr '\0' '[')
close=$(head -c 100000 /dev/zero | tr '\0' ']')
answers=$(printf '%s\n' '{"cmd":"has_identity"}' \
  "{\"cmd\":\"db_set_app_setting\",\"args\":{\"key\":\"k\",\"value\":$open$close}}" \
  '{"cmd":"db_set_app_setting","args":{"key":"k","value":"[[{{\"]"}}' \
  | QUORVANE_DATA_DIR="$work/deep" "$bin/quorvane-call" 2>/dev/null)
check "deep nesting" '{"ok":false}
{"err":"JSON nested deeper than 64 levels"}
{"ok":null}' "$answers"

[ "$failures" -eq 0 ]
