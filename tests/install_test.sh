#!/usr/bin/env bash
# cmake --install puts the program, its window module and OSQL directly into the prefix and the
# desktop entry where it is told, pointing at the program.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
PU_DESKTOP_DIR="$tmp/apps" cmake --install "$build" --prefix "$tmp/store" >/dev/null
test -x "$tmp/store/patchupdate"
test -f "$tmp/store/patchupdate-windows.so"
test -x "$tmp/store/OSQL"
test -x "$tmp/store/patchsign"
test ! -e "$tmp/store/bin"
grep -qx "Exec=\"$tmp/store/patchupdate\"" "$tmp/apps/patchupdate.desktop"
grep -qx "Path=$tmp/store" "$tmp/apps/patchupdate.desktop"
echo "install: 1 passed, 0 failed"
