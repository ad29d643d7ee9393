#!/usr/bin/env bash
# lintian on the given packages: any error fails (those that cannot be fixed carry an
# override with its reason in packaging/lintian/); warnings are listed.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: lint.sh PACKAGE.deb..." >&2; exit 2; }
report=$(lintian --tag-display-limit 0 "$@" 2>&1 | grep -v '^running with root privileges is not recommended!$' || true)
errors=$(grep -c '^E: ' <<<"$report" || true)
warnings=$(grep -c '^W: ' <<<"$report" || true)
[ -z "$report" ] || echo "$report"
echo "[package] lintian: $errors errors, $warnings warnings"
[ "$errors" -eq 0 ]
