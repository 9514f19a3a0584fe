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
WINESERVER=${WINESERVER:-$(dirname "$WINE")/wineserver64}
[ -x "$WINESERVER" ] || WINESERVER=wineserver
# The first start sets up the Wine prefix and talks about it; do it once here
# and wait until every process that setting up started has ended. Then keep
# one Wine server up for the whole run: a start that meets a server just as
# it shuts down can fail without a word.
"$WINE" "$exe" --version </dev/null >/dev/null 2>&1
timeout 120 "$WINESERVER" -w
"$WINESERVER" -p
trap '"$WINESERVER" -k >/dev/null 2>&1' EXIT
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
