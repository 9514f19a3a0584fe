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
# File names no code page holds, and blanks: the arguments are taken as
# UTF-16 and the files opened through wide-character calls.
work=$(mktemp -d)
trap 'rm -rf "$work"; "$WINESERVER" -k >/dev/null 2>&1' EXIT
perl -pe 's/(?<!\r)\n/\r\n/g' "$here/golden/worked_example/expected.txt" >"$work/expected.txt"
ok() { passed=$((passed + 1)); }
bad() { echo "FAIL windows $1"; failed=$((failed + 1)); }
for name in 'időpontok ű.txt' 'Ωμέγα.txt' 'Привет мир.txt' '表格 データ.txt'; do
  cp "$here/golden/worked_example/input.txt" "$work/$name"
  (cd "$work" && "$WINE" "$exe" "$name" "out $name" </dev/null >stdout.txt 2>stderr.txt)
  status=$?
  if [ "$status" -eq 0 ] && cmp -s "$work/out $name" "$work/expected.txt"; then ok; else bad "unicode name $name: status $status $(cat "$work/stderr.txt")"; fi
done
# A missing input named outside the code page: the message names it in
# UTF-8 when standard error is redirected.
(cd "$work" && "$WINE" "$exe" 'hiányzó ő Ω.txt' out.txt </dev/null >stdout.txt 2>stderr.txt)
status=$?
if [ "$status" -eq 1 ] && cmp -s "$work/stderr.txt" <(printf 'natjoin: hiányzó ő Ω.txt: No such file or directory\r\n'); then ok
else bad "missing unicode input: status $status, message $(od -c "$work/stderr.txt" | head -3)"; fi
# Standard output redirected: no prompt in it, and the run returns.
(cd "$work" && timeout 60 "$WINE" "$exe" 'Ωμέγα.txt' out2.txt >stdout.txt 2>stderr.txt)
status=$?
if [ "$status" -eq 0 ] && [ ! -s "$work/stdout.txt" ]; then ok; else bad "redirected output: status $status, printed $(cat "$work/stdout.txt")"; fi
# One argument, as when a file is dropped onto natjoin.exe.
(cd "$work" && "$WINE" "$exe" 'Ωμέγα.txt' </dev/null >stdout.txt 2>stderr.txt)
status=$?
if [ "$status" -eq 2 ] && head -n 1 "$work/stderr.txt" | grep -q "^natjoin: the output path is missing; from a console, run: natjoin Ωμέγα.txt OUTPUT"; then ok
else bad "one argument: status $status, message $(head -n 1 "$work/stderr.txt")"; fi

# Killed with TerminateProcess (taskkill /F) while writing: the target as it
# was or complete, and nothing else in its folder, since the output is
# marked for deletion until it replaces the target.
mkdir "$work/killed"
{
  printf 'Q(X,Y)\n\nX(x int)\n'
  seq 0 5999
  printf '\nY(y text)\n'
  seq -f 'value%g' 0 5999
} >"$work/huge.txt"
for delay in 0 1; do
  printf 'precious\r\n' >"$work/killed/victim.txt"
  (cd "$work" && exec "$WINE" "$exe" huge.txt 'killed\victim.txt' </dev/null >/dev/null 2>&1) &
  pid=$!
  writing=0
  for _ in $(seq 1 200); do
    writing=$(ls -A "$work/killed" | grep -c '^\.natjoin-')
    [ "$writing" -gt 0 ] && break
    sleep 0.05
  done
  sleep "$delay"
  "$WINE" taskkill /F /IM natjoin.exe >/dev/null 2>&1
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  size=$(stat -c %s "$work/killed/victim.txt")
  if [ "$writing" -eq 0 ]; then bad "killed after $delay s: the run was not writing yet"
  elif [ "$(ls -A "$work/killed")" = victim.txt ] && { [ "$size" -eq 10 ] || [ "$size" -gt 500000000 ]; }; then ok
  else bad "killed after $delay s: left $(ls -A "$work/killed" | tr '\n' ' '), target of $size bytes"; fi
done

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
