#!/usr/bin/env bash
# End-to-end checks of the command line, of paths and of what is left on disk
# after success and failure. usage: cli.sh NATJOIN
set -u
bin=$(realpath "$1")
work=$(mktemp -d)
trap 'umount "$work/small" 2>/dev/null; chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work"
failures=0 passed=0

good='Q(A,B)

A(x int)
1

B(y int)
2
'
expected='Q(A,B)

A(x int)
1

B(y int)
2

result(x int, y int)
1,2
'
bad='Q(A,C)

A(x int)
1
'

# check NAME WANT_STATUS WANT_STDERR_PREFIX -- COMMAND...: runs COMMAND with
# stdin from /dev/null and checks its exit status and the start of its message.
check() {
  local name=$1 want_status=$2 want_err=$3
  shift 4
  "$@" </dev/null >stdout.txt 2>stderr.txt
  local status=$?
  local err
  err=$(cat stderr.txt)
  if [ "$status" -ne "$want_status" ] || [ "${err#"$want_err"}" = "$err" -a -n "$want_err" ] ||
     [ -z "$want_err" -a -n "$err" ]; then
    echo "FAIL $name: status $status (want $want_status), message '$err' (want '$want_err...')"
    failures=$((failures + 1))
    return 1
  fi
  passed=$((passed + 1))
}

# expect NAME CONDITION...: records a failure unless the condition holds.
expect() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL $name"; failures=$((failures + 1)); fi
}

same() { cmp -s "$1" <(printf '%s' "$2"); }
no_leftovers() { [ -z "$(find . -name '.natjoin-*')" ]; }

printf '%s' "$good" >good.txt
printf '%s' "$bad" >bad.txt

# Command line.
check usage.none 2 "usage: natjoin INPUT OUTPUT" -- "$bin"
check usage.one 2 "natjoin: the output path is missing; from a console, run: natjoin good.txt OUTPUT" -- "$bin" good.txt
expect usage.one_then_usage grep -q "^usage: natjoin INPUT OUTPUT" stderr.txt
check help 0 "" -- "$bin" --help
expect help.stdout grep -q "usage: natjoin INPUT OUTPUT" stdout.txt
check help.short 0 "" -- "$bin" -h
check version 0 "" -- "$bin" --version
expect version.stdout grep -q "^natjoin [0-9]" stdout.txt
check extra_arguments_ignored 0 "" -- "$bin" good.txt extra.txt more args
check unknown_option 2 "natjoin: unknown option '-x'" -- "$bin" -x good.txt out.txt
check check_needs_input 2 "usage: natjoin INPUT OUTPUT" -- "$bin" --check
check check_option 0 "" -- "$bin" --check good.txt
expect check_option.summary grep -q "^result: 1 row in 2 columns" stdout.txt
expect check_option.writes_nothing test ! -e out.txt
cp good.txt ./--check
check double_dash_ends_options 0 "" -- "$bin" -- --check dash_dash_out.txt
expect double_dash.content same dash_dash_out.txt "$expected"
rm ./--check
expect extra_arguments.output same extra.txt "$expected"

# Input paths.
check input.missing 1 "natjoin: missing.txt: No such file or directory" -- "$bin" missing.txt out.txt
mkdir adir
check input.directory 1 "natjoin: adir: Is a directory" -- "$bin" adir out.txt
expect input.errors_write_nothing test ! -e out.txt

# Output replaced whole, only on success.
printf 'old content that is much longer than the new output, line after line\n%.0s' 1 2 3 4 5 >existing.txt
check overwrite 0 "" -- "$bin" good.txt existing.txt
expect overwrite.content same existing.txt "$expected"
cp bad.txt same.txt
check same_path.failure 1 "natjoin: same.txt:1: the formula names table 'C'" -- "$bin" same.txt same.txt
expect same_path.failure_keeps_input cmp -s same.txt bad.txt
cp good.txt same.txt
check same_path 0 "" -- "$bin" same.txt same.txt
expect same_path.content same same.txt "$expected"
printf 'keep me\n' >kept.txt
check bad_input_keeps_output 1 "natjoin: bad.txt:1:" -- "$bin" bad.txt kept.txt
expect bad_input_keeps_output.content same kept.txt 'keep me
'

# Output paths that cannot be written.
check output.missing_directory 1 "natjoin: nodir/out.txt: No such file or directory" -- "$bin" good.txt nodir/out.txt
check output.directory 1 "natjoin: adir: Is a directory" -- "$bin" good.txt adir
check output.parent_is_file 1 "natjoin: good.txt/out.txt: Not a directory" -- "$bin" good.txt good.txt/out.txt
if [ -w /dev/full ]; then
  check output.full_disk 1 "natjoin: /dev/full: No space left on device" -- "$bin" good.txt /dev/full
fi
if [ "$(id -u)" -ne 0 ]; then
  mkdir locked && chmod a-w locked
  check output.read_only_directory 1 "natjoin: locked/out.txt: Permission denied" -- "$bin" good.txt locked/out.txt
fi
expect output.no_leftovers no_leftovers

# Targets that are links or not regular files.
printf 'old\n' >real.txt
ln -s real.txt link.txt
check symlink 0 "" -- "$bin" good.txt link.txt
expect symlink.stays_a_link test -L link.txt
expect symlink.target_replaced same real.txt "$expected"
ln -s nowhere.txt dangling.txt
check symlink.dangling 0 "" -- "$bin" good.txt dangling.txt
expect symlink.dangling_creates_target same nowhere.txt "$expected"
printf 'old\n' >private.txt
chmod 640 private.txt
check permissions 0 "" -- "$bin" good.txt private.txt
expect permissions.kept test "$(stat -c %a private.txt)" = 640
check stdout_target 0 "" -- "$bin" good.txt /dev/stdout
expect stdout_target.printed same stdout.txt "$expected"
check null_target 0 "" -- "$bin" good.txt /dev/null
expect null_target.still_a_device test -c /dev/null
expect no_leftovers_at_all no_leftovers

{
  printf 'Q(X,Y)\n\nX(x int)\n'
  seq 0 2999
  printf '\nY(y text)\n'
  seq -f 'value%g' 0 2999
} >huge.txt

# A regular file on a file system that fills up while writing: the old file
# stays as it was and no temporary file is left (where a small file system
# can be mounted here).
mkdir small
if mount -t tmpfs -o size=256k tmpfs small 2>/dev/null; then
  printf 'old result\n' >small/out.txt
  check full_file_system 1 "natjoin: small/out.txt: No space left on device" -- "$bin" huge.txt small/out.txt
  expect full_file_system.keeps_old same small/out.txt 'old result
'
  expect full_file_system.no_leftovers test "$(ls -A small)" = out.txt
  umount small
fi

# Killed at any moment (SIGKILL: no handler runs): the target is as it was
# or complete, and nothing else is left in its directory, since the output
# has no name until it replaces the target.
"$bin" huge.txt huge_expected.txt </dev/null >/dev/null 2>&1
mkdir killed
for delay in 0 0.05 0.2 0.5 1 3; do
  printf 'precious\n' >killed/victim.txt
  "$bin" huge.txt killed/victim.txt </dev/null >/dev/null 2>&1 &
  pid=$!
  sleep "$delay"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  expect "killed_after_$delay.target_old_or_complete" \
    sh -c 'cmp -s killed/victim.txt huge_expected.txt || [ "$(cat killed/victim.txt)" = precious ]'
  expect "killed_after_$delay.nothing_else" test "$(ls -A killed)" = victim.txt
done

# writing_output PID: whether PID is writing an output of over a megabyte
# that has no name yet.
writing_output() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    case $(readlink "$fd" 2>/dev/null) in
      *'(deleted)') [ "$(stat -L -c %s "$fd" 2>/dev/null || echo 0)" -gt 1048576 ] && return 0 ;;
    esac
  done
  return 1
}

# Targets that are standard streams or descriptors: written through the
# descriptor as it was opened, never replaced.
"$bin" good.txt /dev/stdout </dev/null 2>stderr.txt | cat >piped.txt
expect stdout_pipe.content same piped.txt "$expected"
"$bin" good.txt /dev/stdout </dev/null >redirected.txt 2>stderr.txt
expect stdout_redirect.content same redirected.txt "$expected"
printf 'earlier\n' >log.txt
"$bin" good.txt /dev/stdout </dev/null >>log.txt 2>stderr.txt
expect stdout_append.keeps_earlier same log.txt "earlier
$expected"
expect stdout_append.no_leftovers no_leftovers
"$bin" good.txt >(cat >substituted.txt) </dev/null 2>stderr.txt
for _ in $(seq 1 100); do [ -s substituted.txt ] && break; sleep 0.02; done
sleep 0.1
expect process_substitution.content same substituted.txt "$expected"
mkfifo fifo
timeout 20 cat fifo >fifo_read.txt &
reader=$!
check fifo 0 "" -- "$bin" good.txt fifo
wait "$reader"
expect fifo.content same fifo_read.txt "$expected"
expect fifo.still_a_fifo test -p fifo
check fd_not_open 1 "natjoin: /dev/fd/9: Bad file descriptor" -- "$bin" good.txt /dev/fd/9

# "-" is a standard stream; a file named "-" is "./-".
"$bin" good.txt - </dev/null >dash_out.txt 2>stderr.txt
expect dash_output.content same dash_out.txt "$expected"
expect dash_output.no_file test ! -e ./-
"$bin" - dash_in.txt <good.txt >/dev/null 2>stderr.txt
expect dash_input.content same dash_in.txt "$expected"
cat good.txt | "$bin" - - 2>stderr.txt >dash_both.txt
expect dash_pipe_both.content same dash_both.txt "$expected"
printf 'Q(A,B)\n' | "$bin" - out.txt >/dev/null 2>stderr.txt
expect dash_input.error_names_stdin grep -q "^natjoin: <stdin>:1: the formula names table 'A'" stderr.txt
cp good.txt ./-
check dash_file 0 "" -- "$bin" ./- dash_file_out.txt
expect dash_file.content same dash_file_out.txt "$expected"
rm ./-

# Interrupted while writing a large output: status 128 + the signal, one
# message, no temporary left, the target as it was. (A script's background
# job starts with SIGINT ignored; env gives it the default back.)
{
  printf 'Q(X,Y)\n\nX(x int)\n'
  seq 0 5999
  printf '\nY(y text)\n'
  seq -f 'value%g' 0 5999
} >larger.txt  # 36 million result rows: still writing when the signal comes
for sig in INT TERM; do
  printf 'precious\n' >interrupted.txt
  env --default-signal=INT,TERM "$bin" larger.txt interrupted.txt </dev/null >/dev/null 2>interrupt_err.txt &
  pid=$!
  writing=false
  for _ in $(seq 1 200); do
    writing_output "$pid" && { writing=true; break; }
    sleep 0.02
  done
  kill -"$sig" "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  want=$((128 + $(kill -l "$sig")))
  expect "signal_$sig.was_writing" $writing
  expect "signal_$sig.status" test "$status" -eq "$want"
  expect "signal_$sig.message" same interrupt_err.txt 'natjoin: interrupted
'
  expect "signal_$sig.target_intact" same interrupted.txt 'precious
'
  expect "signal_$sig.no_leftovers" no_leftovers
done
# A signal the caller left ignored stays ignored.
(trap '' TERM; "$bin" huge.txt ignored.txt </dev/null >/dev/null 2>&1 & pid=$!; sleep 0.05; kill -TERM "$pid"; wait "$pid"
 echo $? >ignored_status.txt)
expect ignored_signal.run_finishes test "$(cat ignored_status.txt)" -eq 0
# A reader that stops early ends the run at once, as it does cat.
"$bin" huge.txt - </dev/null 2>/dev/null | head -n 1 >/dev/null
expect broken_pipe.status test "${PIPESTATUS[0]}" -eq 141
expect broken_pipe.no_leftovers no_leftovers

# A target this user may write, in a directory they may not: the output is
# made elsewhere and copied in; a target they may not write fails as before.
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
chmod 755 "$work"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1 &&
   as_nobody test -x "$bin" -a -r good.txt; then
  mkdir rootonly
  printf 'old\n' >rootonly/shared.txt
  chmod 666 rootonly/shared.txt
  printf 'old\n' >rootonly/closed.txt
  check locked_dir.writable_target 0 "" -- as_nobody "$bin" good.txt rootonly/shared.txt
  expect locked_dir.copied_in same rootonly/shared.txt "$expected"
  expect locked_dir.still_root_owned test "$(stat -c %U rootonly/shared.txt)" = root
  check locked_dir.closed_target 1 "natjoin: rootonly/closed.txt: Permission denied" -- \
    as_nobody "$bin" good.txt rootonly/closed.txt
  expect locked_dir.closed_unchanged same rootonly/closed.txt 'old
'
  check locked_dir.new_file 1 "natjoin: rootonly/new.txt: Permission denied" -- as_nobody "$bin" good.txt rootonly/new.txt
  expect locked_dir.no_leftovers test -z "$(find /tmp -maxdepth 1 -name '.natjoin-*' -user nobody)"
else
  echo "note: the checks as an unprivileged user need root, setpriv and a checkout 'nobody' may read"
fi

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
