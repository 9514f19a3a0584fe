#!/usr/bin/env bash
# Runs every end-to-end case against natjoin.exe under Wine, with standard
# input not a terminal. usage: windows.sh NATJOIN.EXE
# STOP_ON_FAILURE=1 stops at the first case that fails (a mutant is
# killed by one).
set -u
exe=$(realpath "$1")
# The Linux natjoin that some outputs are compared with (skipped without one).
linux=$(realpath -m "${LINUX_NATJOIN:-$(dirname "$exe")/../release/natjoin}")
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
# The Windows side's own tests first (path forms, names as UTF-16, the
# system's answers), in one program.
unit="$(dirname "$exe")/natjoin_windows_tests.exe"
if [ ! -f "$unit" ]; then
  echo "FAIL windows: no $unit (built with the GoogleTest sources: install the Debian package googletest)"
  failed=$((failed + 1))
  [ "${STOP_ON_FAILURE:-0}" = 1 ] && exit 1
elif "$WINE" "$unit" --gtest_brief=1 </dev/null; then
  passed=$((passed + 1))
else
  echo "FAIL windows: the Windows side's own tests"
  failed=$((failed + 1))
  [ "${STOP_ON_FAILURE:-0}" = 1 ] && exit 1
fi
# The same program's console test at a console of its own (Wine gives one
# on a terminal): a character cut between two writes shows whole.
if command -v script >/dev/null; then
  # (What Wine's console draws, without its cursor moves.)
  shown=$(timeout 60 script -qec "'$WINE' '$unit' --gtest_filter=Console.ACharacterCut*" /dev/null </dev/null 2>&1 |
    perl -pe 's/\e\[[0-9;?]*[a-zA-Z]//g')
  last=$(timeout 60 script -qec "'$WINE' '$unit' --gtest_filter=Console.AThreeByte*" /dev/null </dev/null 2>&1 |
    perl -pe 's/\e\[[0-9;?]*[a-zA-Z]//g')
  if printf '%s' "$shown" | grep -q '\[é\]' && printf '%s' "$shown" | grep -q '\[€\]' &&
     printf '%s' "$shown" | grep -q '<é>' && printf '%s' "$shown" | grep -q '(é)' &&
     printf '%s' "$shown" | grep -q '{ह}' && printf '%s' "$shown" | grep -q '|€é' && printf '%s' "$last" | grep -q '#€' &&
     printf '%s' "$shown" | grep -q 'PASSED.*1 *test'; then passed=$((passed + 1))
  else
    echo "FAIL windows: a character cut between two console writes: $(printf '%s' "$shown" | grep -a '\[' | head -n 3)"
    failed=$((failed + 1))
    [ "${STOP_ON_FAILURE:-0}" = 1 ] && exit 1
  fi
fi
for case in "$here"/golden/*/; do
  if bash "$here/golden.sh" --windows "$exe" "${case%/}"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    [ "${STOP_ON_FAILURE:-0}" = 1 ] && exit 1
  fi
done
# File names no code page holds, and blanks: the arguments are taken as
# UTF-16 and the files opened through wide-character calls.
work=$(mktemp -d)
trap 'rm -rf "$work"; "$WINESERVER" -k >/dev/null 2>&1' EXIT
perl -pe 's/(?<!\r)\n/\r\n/g' "$here/golden/worked_example/expected.txt" >"$work/expected.txt"
ok() { passed=$((passed + 1)); }
bad() {
  echo "FAIL windows $1"
  failed=$((failed + 1))
  if [ "${STOP_ON_FAILURE:-0}" = 1 ]; then exit 1; fi
}
for name in 'időpontok ű.txt' 'Ωμέγα.txt' 'Привет мир.txt' '表格 データ.txt' '😀 𝄞.txt'; do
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
# Past the 16-bit characters (a surrogate pair in UTF-16): named as one.
(cd "$work" && "$WINE" "$exe" 'missing 😀.txt' out.txt </dev/null >stdout.txt 2>stderr.txt)
status=$?
if [ "$status" -eq 1 ] && cmp -s "$work/stderr.txt" <(printf 'natjoin: missing 😀.txt: No such file or directory\r\n'); then ok
else bad "missing input past 16 bits: status $status, message $(od -c "$work/stderr.txt" | head -3)"; fi
# An output in a folder that does not exist: said so, and nothing made.
(cd "$work" && "$WINE" "$exe" 'Ωμέγα.txt' 'nowhere\out.txt' </dev/null >stdout.txt 2>stderr.txt)
status=$?
if [ "$status" -eq 1 ] && cmp -s "$work/stderr.txt" <(printf 'natjoin: nowhere\\out.txt: No such file or directory\r\n') &&
   [ ! -e "$work/nowhere" ]; then ok
else bad "output in a missing folder: status $status, message $(cat "$work/stderr.txt")"; fi
# A folder as the output: said to be one, as on Linux (where opening it
# for writing says so too; CreateFile only says access is denied).
mkdir -p "$work/a folder"
(cd "$work" && "$WINE" "$exe" 'Ωμέγα.txt' 'a folder' </dev/null >stdout.txt 2>stderr.txt)
status=$?
if [ "$status" -eq 1 ] && cmp -s "$work/stderr.txt" <(printf 'natjoin: a folder: Is a directory\r\n'); then ok
else bad "a folder as the output: status $status, message $(cat "$work/stderr.txt")"; fi
# Standard output redirected: no prompt in it, and the run returns.
(cd "$work" && timeout 60 "$WINE" "$exe" 'Ωμέγα.txt' out2.txt >stdout.txt 2>stderr.txt)
status=$?
if [ "$status" -eq 0 ] && [ ! -s "$work/stdout.txt" ]; then ok; else bad "redirected output: status $status, printed $(cat "$work/stdout.txt")"; fi
# A console of natjoin's own (as a double-click gives; Wine gives one on a
# terminal): the run ends with the pause, and a key ends that with success.
if command -v script >/dev/null; then
  out=$( (sleep 4; printf 'x') | (cd "$work" && timeout 60 script -qec "'$WINE' '$exe' 'Ωμέγα.txt' paused_out.txt" /dev/null) 2>/dev/null)
  status=$?
  if [ "$status" -eq 0 ] && printf '%s' "$out" | grep -q "Press any key to continue" && cmp -s "$work/paused_out.txt" "$work/expected.txt"; then ok
  else bad "console of its own: status $status, printed $(printf '%s' "$out" | grep -v 'err:\|fixme:' | head -c 300)"; fi
  # The output written to that console ("-") shows as written, whatever
  # the console's code page: UTF-8 text goes to it as UTF-16.
  printf 'Q(A,B)\n\nA(k int, v text)\n1,időpont Ω\n\nB(k int)\n1\n' >"$work/unicode_values.txt"
  out=$( (sleep 4; printf 'x') | (cd "$work" && timeout 60 script -qec "'$WINE' '$exe' unicode_values.txt -" /dev/null) 2>/dev/null)
  if printf '%s' "$out" | grep -q "^1,időpont Ω"; then ok
  else bad "output to the console: printed $(printf '%s' "$out" | grep -a '^1,' | head -n 1 | od -c | head -n 2)"; fi
fi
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
# Ctrl-C (Wine gives a SIGINT to the console's handlers as one) while
# writing over a file: said so, with the status of an interruption, the
# target as it was and nothing left beside it. On a console of its own,
# the progress line is emptied first; at the pause the run ends as it
# would have, with its own status and without a word. Each interruption
# waits for the run to be mid-output by what it has written, never by
# time alone, on an input twice huge.txt's (seconds of writing).
{
  printf 'Q(X,Y)\n\nX(x int)\n'
  seq 0 11999
  printf '\nY(y text)\n'
  seq -f 'value%g' 0 5999
} >"$work/longer.txt"
# mid_output DIR: waits until natjoin's temporary in DIR holds a megabyte.
mid_output() {
  for _ in $(seq 1 600); do
    [ -n "$(find "$1" -maxdepth 1 -name '.natjoin-*' -size +1M 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  return 1
}
# natjoin_pid PATTERN: the natjoin.exe whose arguments match.
natjoin_pid() { pgrep -f "natjoin.exe $1" | head -n 1; }
# interrupt PATTERN: a SIGINT to that natjoin.exe.
interrupt() { kill -INT $(natjoin_pid "$1") 2>/dev/null; }
printf 'precious\r\n' >"$work/killed/victim.txt"
(cd "$work" && exec "$WINE" "$exe" longer.txt 'killed\victim.txt' </dev/null >/dev/null 2>ctrl_c.txt) &
pid=$!
mid_output "$work/killed" && writing=true || writing=false
kill -INT "$pid"
wait "$pid"
status=$?
if $writing && [ "$status" -eq 130 ] && cmp -s "$work/ctrl_c.txt" <(printf 'natjoin: interrupted\r\n') &&
   [ "$(ls -A "$work/killed")" = victim.txt ] && cmp -s "$work/killed/victim.txt" <(printf 'precious\r\n'); then ok
else bad "Ctrl-C while writing: writing $writing, status $status, said $(cat "$work/ctrl_c.txt"), left $(ls -A "$work/killed" | tr '\n' ' ')"; fi
# Ctrl-C while natjoin waits for input that does not come (a pipe nothing
# writes to yet): no call of the run's own comes to end the run there, so
# the handler ends it, within a moment: status 130, the word, nothing left.
mkdir "$work/waiting"
(cd "$work/waiting" && exec "$WINE" "$exe" - out.txt < <(sleep 60) >/dev/null 2>../waiting.txt) &
pid=$!
for _ in $(seq 1 100); do [ -n "$(natjoin_pid '- out.txt')" ] && break; sleep 0.1; done
sleep 2
kill -INT "$pid"
ended=false
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || { ended=true; break; }; sleep 0.1; done
$ended || kill -KILL "$pid" 2>/dev/null
wait "$pid"
status=$?
if $ended && [ "$status" -eq 130 ] && grep -q "^natjoin: interrupted" "$work/waiting.txt" && [ -z "$(ls -A "$work/waiting")" ]; then ok
else bad "Ctrl-C while waiting for input: ended $ended, status $status, said $(head -c 300 "$work/waiting.txt"), left $(ls -A "$work/waiting" | tr '\n' ' ')"; fi
if command -v script >/dev/null; then
  # (Standard input a terminal's that no key is pressed on; the shell does
  # not wait for the sleep that holds it open.) Interrupted once the
  # console shows a progress figure and the output is still being written.
  (cd "$work" && exec timeout 60 script -qec "'$WINE' '$exe' longer.txt 'killed\\victim.txt'" /dev/null \
      < <(sleep 30) >ctrl_c_console.txt 2>&1) &
  pid=$!
  shown=false
  for _ in $(seq 1 600); do
    grep -aq 'joining [0-9]*%' "$work/ctrl_c_console.txt" && { shown=true; break; }
    sleep 0.05
  done
  writing=$(ls -A "$work/killed" | grep -c '^\.natjoin-')
  target=$(natjoin_pid longer.txt)
  interrupt longer.txt
  wait "$pid"
  status=$?
  # What the console shows after the last progress figure: the line
  # emptied (Wine draws that as an erase to the line's end), then the word.
  after=$(tr -d '\r' <"$work/ctrl_c_console.txt" | sed 's/.*joining [0-9]*%//')
  if $shown && [ "$writing" -eq 1 ] && [ "$status" -eq 130 ] && printf '%s' "$after" | grep -q $'\e\\[K.*natjoin: interrupted' &&
     [ "$(ls -A "$work/killed")" = victim.txt ]; then ok
  else bad "Ctrl-C on a console: progress shown $shown, temporaries $writing, signalled ${target:-nothing}, status $status, left $(ls -A "$work/killed" | tr '\n' ' '), printed $(od -c "$work/ctrl_c_console.txt" | tail -n 8)"; fi
  cp "$here/golden/worked_example/input.txt" "$work/db.txt"
  for args in "db.txt pause_out.txt:0" "db.txt -:0" "missing.txt pause_out.txt:1" "db.txt:2"; do
    (cd "$work" && exec timeout 60 script -qec "'$WINE' '$exe' ${args%%:*}" /dev/null < <(sleep 30) >ctrl_c_pause.txt 2>&1) &
    pid=$!
    paused=false
    for _ in $(seq 1 300); do grep -q "Press any key" "$work/ctrl_c_pause.txt" && { paused=true; break; }; sleep 0.1; done
    interrupt "${args%%:*}"
    wait "$pid"
    status=$?
    # Every one of them pauses: after a success, and after a failure too in
    # a console of natjoin's own, whose window would close on the message.
    if $paused && [ "$status" -eq "${args#*:}" ] && ! grep -q interrupted "$work/ctrl_c_pause.txt"; then ok
    else bad "Ctrl-C at the pause ($args): paused $paused, status $status, printed $(tr -d '\033' <"$work/ctrl_c_pause.txt" | head -c 300)"; fi
  done
fi
rm -f "$work/longer.txt"

# run NAME WANT_STATUS WANT_STDERR_PREFIX ARG...: natjoin.exe in $work with
# standard input not a console; checks the status and the message's start.
run() {
  local name=$1 want=$2 err=$3
  shift 3
  (cd "$work" && "$WINE" "$exe" "$@" </dev/null >stdout.txt 2>stderr.txt)
  local status=$?
  local said=true
  if [ -z "$err" ]; then [ ! -s "$work/stderr.txt" ] || said=false
  else head -n 1 "$work/stderr.txt" | tr -d '\r' | grep -qF -- "$err" || said=false; fi
  if [ "$status" -eq "$want" ] && $said; then ok
  else bad "$name: status $status, message $(head -n 1 "$work/stderr.txt")"; fi
}
cp "$here/golden/worked_example/input.txt" "$work/db.txt"
# Devices are written as they are, as Linux writes /dev/null.
for device in NUL nul.txt 'C:\NUL' '\\.\NUL'; do run "device $device" 0 "" db.txt "$device"; done
[ -z "$(ls -A "$work" | grep -i '^nul')" ] && ok || bad "device NUL: a file was made: $(ls -A "$work" | grep -i '^nul')"
# A serial or printer port (COM1-COM9, LPT1-LPT9, with an extension or
# not) is a device in every folder: the output goes to the port. Wine's
# ports are links in the prefix; these two lead to files here.
for port in com9:COM9 lpt9:lpt9.txt 'com9:\\.\COM9'; do
  : >"$work/${port%%:*}.port"
  ln -sfn "$work/${port%%:*}.port" "$WINEPREFIX/dosdevices/${port%%:*}"
  run "port ${port#*:}" 0 "" db.txt "${port#*:}"
  rm -f "$WINEPREFIX/dosdevices/${port%%:*}"
  cmp -s "$work/${port%%:*}.port" "$work/expected.txt" && ok || bad "port ${port#*:}: the output did not reach the port"
done
# Characters no Windows name may hold are named: a control character by
# its code, another as it is.
run "control character in a name" 1 'natjoin: out\x1b.txt: the name holds a control character (\x1b), which Windows does not allow' db.txt "$(printf 'out\033.txt')"
run "bar in a name" 1 "natjoin: out|x.txt: the name holds a character Windows does not allow: '|'" db.txt 'out|x.txt'
# A name of characters of every length in UTF-8 (U+0800 is the first of
# three bytes, U+10000 the first of four) is that exact name.
name=$(printf 'out-\xc3\xa9-\xe0\xa0\x80-\xf0\x90\x80\x80.txt')
run "characters of every length" 0 "" db.txt "$name"
cmp -s "$work/$name" "$work/expected.txt" && ok || bad "characters of every length: not written under its name ($(ls "$work" | grep '^out-'))"
# A drive alone names its current folder: a folder, not a bad name.
run "drive alone" 1 "natjoin: C:: Is a directory" db.txt 'C:'
# The input read from a pipe ("-") gives the same output as the file.
(cd "$work" && cat db.txt | "$WINE" "$exe" - piped_out.txt >/dev/null 2>&1) && cmp -s "$work/piped_out.txt" "$work/expected.txt" && ok ||
  bad "input from a pipe: $(stat -c %s "$work/piped_out.txt" 2>/dev/null) bytes, not the output"
# A path with '/' ends up where it says.
mkdir "$work/sub"
run "forward slash" 0 "" db.txt sub/out.txt
cmp -s "$work/sub/out.txt" "$work/expected.txt" && ok || bad "forward slash: sub/out.txt not written"
# The \\.\ and \\?\ forms of a path to a file (the way past 260
# characters): a file like any other, replaced whole or created; only real
# devices are written in place.
helper=$(dirname "$exe")/natjoin_test_helper.exe
winwork=$("$WINE" winepath -w "$work" 2>/dev/null | tr -d '\r')
head -c 3000 /dev/zero | tr '\0' 'x' >"$work/dot_old.txt"
for form in '\\.\' '\\?\'; do
  label=$([ "$form" = '\\.\' ] && echo dot || echo question)
  for file in dot_old.txt "dot_new_$label.txt"; do
    [ "$file" = dot_old.txt ] && head -c 3000 /dev/zero | tr '\0' 'x' >"$work/dot_old.txt"
    run "path form $form $file" 0 "" db.txt "$form$winwork\\$file"
    cmp -s "$work/$file" "$work/expected.txt" && ok || bad "path form $form $file: $(stat -c %s "$work/$file" 2>/dev/null) bytes, not the output"
  done
done
# With '/' after the drive, as a path typed the Unix way: a file too,
# replaced whole (not written over in place as a device is).
head -c 3000 /dev/zero | tr '\0' 'x' >"$work/dot_slash.txt"
run "path form with slashes" 0 "" db.txt '\\.\'"$(printf '%s' "$winwork" | tr '\\' '/')/dot_slash.txt"
cmp -s "$work/dot_slash.txt" "$work/expected.txt" && ok || bad "path form with slashes: $(stat -c %s "$work/dot_slash.txt") bytes, not the output"
[ -z "$(ls -A "$work" | grep '^\.natjoin-')" ] && ok || bad "path forms: a temporary was left"
# Killed at each call that changes the temporary's state, as a debugger
# stops a program (before each NtSetInformationFile, and before the first
# NtClose after the last): the target old or complete, and nothing left
# beside it, over an old file and as a new one. The temporary is deleted on
# close from its creation, and the target is given to it as a further name
# in one step.
calls=$(cd "$work" && printf 'old\n' >killat_out.txt &&
        "$WINE" "$helper" killat NtSetInformationFile 0 - "$exe" db.txt killat_out.txt 2>/dev/null | tr -d '\r')
count=${calls//[^0-9]/}
[ -n "$count" ] && [ "$count" -ge 1 ] && ok || bad "kill at a call: no call counted ($calls)"
for target in old new; do
  for spec in $(seq 1 "${count:-0}" | sed 's/$/:-/') "${count:-0}:NtClose"; do
    rm -rf "$work/killat" && mkdir "$work/killat" && cp "$work/db.txt" "$work/killat/"
    [ "$target" = old ] && printf 'old\n' >"$work/killat/out.txt"
    said=$(cd "$work/killat" && "$WINE" "$helper" killat NtSetInformationFile "${spec%%:*}" "${spec##*:}" "$exe" db.txt out.txt 2>/dev/null | tr -d '\r')
    left=$(ls -A "$work/killat" | grep -v '^db.txt$' | grep -v '^out.txt$' | tr '\n' ' ')
    if [ "$target" = old ] && cmp -s "$work/killat/out.txt" <(printf 'old\n'); then whole=true
    elif [ "$target" = new ] && [ ! -e "$work/killat/out.txt" ]; then whole=true
    else cmp -s "$work/killat/out.txt" "$work/expected.txt" && whole=true || whole=false; fi
    [ "$said" = killed ] && $whole && [ -z "$left" ] && ok ||
      bad "killed at $spec over an $target target: $said; left '$left', target $(head -c 20 "$work/killat/out.txt" 2>/dev/null | tr '\n' ' ')"
  done
done
# --export: the same files as on Linux, byte for byte (LF line ends: the
# CSV is read the same everywhere), no temporary folder left, and a folder
# that holds something refused.
run "export" 0 "" --export exported db.txt
linux_natjoin=$linux
if [ -x "$linux_natjoin" ]; then
  (cd "$work" && "$linux_natjoin" --export exported_linux db.txt)
  diff -r "$work/exported" "$work/exported_linux" >/dev/null && ok || bad "export: the files differ from Linux's"
fi
[ -z "$(ls -A "$work" | grep '^\.natjoin-')" ] && ok || bad "export: a temporary folder was left"
run "export into a full folder" 1 "natjoin: exported: the folder exists and is not empty" --export exported db.txt
run "export onto a file" 1 "natjoin: db.txt: it exists and is not a folder" --export db.txt db.txt
# A folder's name typed with a separator after it, Windows' own or '/'.
run "export to a name and '\\'" 0 "" --export 'exported_backslash\' db.txt
run "export to a name and '/'" 0 "" --export 'exported_slash/' db.txt
[ -d "$work/exported_backslash" ] && [ -d "$work/exported_slash" ] && ok || bad "export: a separator after the name"
# A name part longer than Windows allows, and a stream of a file: each
# refused with what is really wrong.
run "stream name" 1 "natjoin: out.txt:notes: the name holds ':', which on Windows names a stream of a file" db.txt 'out.txt:notes'
# A name holding a surrogate without its pair (as CreateProcessW can pass
# one): that exact name, never another.
(cd "$work" && "$WINE" "$helper" surrogate "$exe" db.txt >surrogate_out.txt 2>&1)
tr -d '\r' <"$work/surrogate_out.txt" >"$work/surrogate.txt"
if grep -q "^exact name, exit 0$" "$work/surrogate.txt" ||
   { grep -q "^no file, exit 1$" "$work/surrogate.txt" &&
     grep -q "the name holds a UTF-16 surrogate without its pair (U+D800)" "$work/surrogate.txt"; }; then ok
else bad "unpaired surrogate: $(cat "$work/surrogate.txt")"; fi
# A reader that goes away behind a pipe ends the run quietly, with the
# status of a broken pipe, whatever the pipe's error code says.
(cd "$work" && "$WINE" "$exe" huge.txt - </dev/null 2>pipe_err.txt | head -c 100 >/dev/null; echo "${PIPESTATUS[0]}" >pipe_status.txt)
[ "$(cat "$work/pipe_status.txt")" = 141 ] && [ ! -s "$work/pipe_err.txt" ] && ok ||
  bad "reader gone: status $(cat "$work/pipe_status.txt"), message $(cat "$work/pipe_err.txt")"
# A read-only file is refused and kept; a file another program holds open
# is named as such.
printf 'old\r\n' >"$work/ro.txt"
chmod 444 "$work/ro.txt"
run "read-only target" 1 "natjoin: ro.txt: the file is read-only" db.txt ro.txt
[ "$(cat "$work/ro.txt")" = $'old\r' ] && ok || bad "read-only target: changed"
[ -z "$(ls -A "$work" | grep '^\.natjoin-')" ] && ok || bad "read-only target: a temporary was left"
helper=$(dirname "$exe")/natjoin_test_helper.exe
printf 'old\r\n' >"$work/held.txt"
(cd "$work" && "$WINE" "$helper" hold held.txt 6000 >held_out.txt 2>&1) &
holder=$!
for _ in $(seq 1 100); do grep -q held "$work/held_out.txt" 2>/dev/null && break; sleep 0.1; done
run "held target" 1 "natjoin: held.txt: the file is in use by another program" db.txt held.txt
wait "$holder"
# Names Windows does not allow, an empty one, /? and a dropped file whose
# name holds a blank.
run "bad character" 1 "natjoin: out*.txt: the name holds a character Windows does not allow: '*'" db.txt 'out*.txt'
run "empty output" 1 "natjoin: '': the output path is empty" db.txt ''
run "help switch" 0 "" '/?'
grep -q "^usage: natjoin INPUT OUTPUT" "$work/stdout.txt" && ok || bad "help switch: no usage"
run "drop with a blank" 2 'run: natjoin "Ωμέγα.txt x" OUTPUT' 'Ωμέγα.txt x'
# Started without a window (CREATE_NO_WINDOW, as build tools do): the
# console is nobody's to answer, so the run returns, after success and
# after an error alike.
for args in "db.txt nowin.txt:exit 0" "missing.txt nowin.txt:exit 1"; do
  (cd "$work" && timeout 60 "$WINE" "$helper" nowindow 20000 "$exe" ${args%%:*} >nowin_out.txt 2>&1)
  grep -q "^${args#*:}" "$work/nowin_out.txt" && ok || bad "no window ($args): $(cat "$work/nowin_out.txt")"
done
# The input is mapped, not read into memory: a 300 MB input's peak stays
# far below its size (the figure is printed beside Linux's).
awk 'BEGIN { print "Q(Emp,Dept)\n\nEmp(name text, dept int)"; for (i = 0; i < 14000000; i++) printf "employee%d,%d\n", i, i % 1000;
             print "\nDept(dept int, city text)"; for (i = 0; i < 1000; i++) printf "%d,city%d\n", i, i }' >"$work/big.txt"
peak() { python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024)' "$@"; }
size_mb=$(( $(stat -c %s "$work/big.txt") >> 20 ))
wine_mb=$(cd "$work" && peak "$WINE" "$exe" big.txt NUL)
check_mb=$(cd "$work" && peak "$WINE" "$exe" --check big.txt)
[ -x "$linux" ] && linux_mb=$(cd "$work" && peak "$linux" big.txt /dev/null) || linux_mb="(no Linux build)"
echo "note: peak memory on a $size_mb MB input: natjoin.exe under Wine $wine_mb MB (--check $check_mb MB), Linux natjoin $linux_mb MB"
[ "$wine_mb" -lt $((size_mb / 2)) ] && [ "$check_mb" -lt $((size_mb / 2)) ] && ok || bad "peak memory $wine_mb / $check_mb MB for a $size_mb MB input"
# The large table second (Q(Dept,Emp)): its rows written at their places
# in the output file, CR LF line ends included, in the memory Linux takes.
sed '1s/.*/Q(Dept,Emp)/' "$work/big.txt" >"$work/reversed.txt"
wine_mb=$(cd "$work" && peak "$WINE" "$exe" reversed.txt reversed_out.txt)
if [ -x "$linux" ]; then
  linux_mb=$(cd "$work" && peak "$linux" reversed.txt reversed_linux.txt)
  echo "note: peak memory with the large table second: natjoin.exe under Wine $wine_mb MB, Linux natjoin $linux_mb MB"
  perl -pe 's/(?<!\r)\n/\r\n/g' "$work/reversed_linux.txt" | cmp -s - "$work/reversed_out.txt" && ok ||
    bad "large table second: the output differs from Linux's"
  [ "$wine_mb" -le $((linux_mb * 13 / 10)) ] && ok || bad "large table second: peak $wine_mb MB, Linux $linux_mb MB"
fi
rm -f "$work/reversed.txt" "$work/reversed_out.txt" "$work/reversed_linux.txt"
# Ctrl-C while exporting: no folder left, and no temporary one (the file
# being written is closed first, since Windows removes no open file).
mkdir "$work/exporting"
(cd "$work/exporting" && exec "$WINE" "$exe" --export out ../big.txt </dev/null >/dev/null 2>../export_ctrl_c.txt) &
pid=$!
exporting=false
for _ in $(seq 1 500); do
  [ -n "$(find "$work/exporting" -path '*/.natjoin-*/*.csv' 2>/dev/null)" ] && { exporting=true; break; }
  sleep 0.02
done
kill -INT "$pid"
wait "$pid"
status=$?
if $exporting && [ "$status" -eq 130 ] && [ -z "$(ls -A "$work/exporting")" ]; then ok
else bad "Ctrl-C while exporting: writing $exporting, status $status, left $(ls -A "$work/exporting" | tr '\n' ' '), said $(head -c 300 "$work/export_ctrl_c.txt")"; fi
# The input cut short while natjoin.exe reads it (as another program, or a
# network share, may do): said so, status 1, from whichever thread reads
# the missing page; never a crash or a success.
(cd "$work" && exec "$WINE" "$exe" big.txt out_big.txt </dev/null >/dev/null 2>shrink_err.txt) &
pid=$!
for _ in $(seq 1 500); do grep -qs "$work/big.txt" /proc/[0-9]*/maps && break; sleep 0.02; done
truncate -s 100000 "$work/big.txt"
wait "$pid"
status=$?
if [ "$status" -eq 1 ] && tr -d '\r' <"$work/shrink_err.txt" | grep -q "^natjoin: big.txt: the input changed while it was read$" &&
   [ ! -e "$work/out_big.txt" ]; then ok
else bad "input cut short: status $status, message $(head -c 300 "$work/shrink_err.txt")"; fi
rm -f "$work/big.txt"

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
