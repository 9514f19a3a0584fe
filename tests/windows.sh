#!/usr/bin/env bash
# Runs every end-to-end case against natjoin.exe under Wine, with standard
# input not a terminal. usage: windows.sh NATJOIN.EXE
set -u
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
export WINE=${WINE:-/usr/lib/wine/wine64}
export WINEPREFIX=${WINEPREFIX:-$(dirname "$exe")/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -x "$WINE" ] || { echo "make test-windows needs Wine: install the Debian package wine64"; exit 1; }
# The first start sets up the Wine prefix and talks about it; do it once here.
"$WINE" "$exe" --version </dev/null >/dev/null 2>&1
passed=0 failed=0
for case in "$here"/golden/*/; do
  if bash "$here/golden.sh" --windows "$exe" "${case%/}"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
