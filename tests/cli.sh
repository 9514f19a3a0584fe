#!/usr/bin/env bash
# End-to-end checks of the command line, of paths and of what is left on disk
# after success and failure. usage: cli.sh NATJOIN [PERMISSIONLESS_FS_LIBRARY]
set -u
bin=$(realpath "$1")
permissionless=${2:+$(realpath "$2")}
# What runs a command on the file system that library stands in for, its
# kind chosen by the NATJOIN_TEST_ variables put after it.
on_standin_fs=(env LD_PRELOAD="$permissionless" ASAN_OPTIONS=verify_asan_link_order=0)
# A sanitizer's runtime reserves far more address space than a memory
# limit (ulimit -v) allows: those checks need a plain build.
sanitized=$(ldd "$bin" 2>/dev/null | grep -c 'libasan\|libtsan')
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
# The command to type quotes a path the shell would split or change.
check usage.one_quoted 2 "natjoin: the output path is missing; from a console, run: natjoin 'my '\\''good'\\'' file.txt' OUTPUT" -- "$bin" "my 'good' file.txt"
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
# A new output gets what any new file gets: 0666 less the umask.
for mask in 022 077 002; do
  rm -f "fresh_$mask.txt"
  ( umask "$mask" && exec "$bin" good.txt "fresh_$mask.txt" </dev/null )
  expect "fresh_mode.$mask" test "$(stat -c %a "fresh_$mask.txt")" = "$(printf '%o' $((0666 & ~0$mask)))"
done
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
# The same size of output from a join, whose size is known only by making it.
{
  printf 'Q(X,Y)\n\nX(k int, x int)\n'
  seq -f '1,%g' 0 2999
  printf '\nY(k int, y text)\n'
  seq -f '1,value%g' 0 2999
} >grows.txt

# A regular file on a file system that fills up while writing: the old file
# stays as it was and no temporary file is left (where a small file system
# can be mounted here).
mkdir small
if mount -t tmpfs -o size=256k tmpfs small 2>/dev/null; then
  printf 'old result\n' >small/out.txt
  check full_file_system 1 "natjoin: small/out.txt: No space left on device" -- "$bin" grows.txt small/out.txt
  expect full_file_system.keeps_old same small/out.txt 'old result
'
  expect full_file_system.no_leftovers test "$(ls -A small)" = out.txt
  # A Cartesian product's size is known before writing: refused at once.
  check full_file_system.known_size 1 "natjoin: small/out.txt: the output needs at least 9." -- "$bin" huge.txt small/out.txt
  expect full_file_system.known_size.keeps_old same small/out.txt 'old result
'
  umount small
fi

# Killed at any moment (SIGKILL: no handler runs): the target is as it was
# or complete, and nothing else is left in its directory, since the output
# has no name until it replaces the target.
"$bin" huge.txt huge_expected.txt </dev/null >/dev/null 2>&1
# signal_child SIG PID: sends SIG to PID only while it is this shell's
# child: one that has ended was waited for by the shell at once, and its
# number may belong to another process by now.
signal_child() {
  local stat
  stat=$(cat /proc/"$2"/stat 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- "$1" "$2" $stat
  if [ "$4" = "$BASHPID" ]; then kill -"$1" "$2" 2>/dev/null; fi
  return 0
}

mkdir killed
for delay in 0 0.05 0.2 0.5 1 3; do
  printf 'precious\n' >killed/victim.txt
  "$bin" huge.txt killed/victim.txt </dev/null >/dev/null 2>&1 &
  pid=$!
  sleep "$delay"
  signal_child KILL "$pid"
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
# Names of descriptors no process can have, or none at all: paths as any other.
check fd_past_any 1 "natjoin: /dev/fd/99999999999: No such file or directory" -- "$bin" good.txt /dev/fd/99999999999
check fd_nine_digits 1 "natjoin: /proc/self/fd/123456789: No such file or directory" -- "$bin" good.txt /proc/self/fd/123456789
check fd_no_thread 1 "natjoin: /proc/self/task//fd/1: No such file or directory" -- "$bin" good.txt /proc/self/task//fd/1
check fd_thread_not_number 1 "natjoin: /proc/self/task/1xfd/1: No such file or directory" -- "$bin" good.txt /proc/self/task/1xfd/1
check fd_other_folder 1 "natjoin: /proc/self/fdx/1: No such file or directory" -- "$bin" good.txt /proc/self/fdx/1
check fd_no_process 1 "natjoin: /proc/99999999/fd/1: No such file or directory" -- "$bin" good.txt /proc/99999999/fd/1
check fd_none 1 "natjoin: /dev/fd/: Is a directory" -- "$bin" good.txt /dev/fd/
# A number with a leading zero names no descriptor (the kernel has no such
# name), even one this process has open.
check fd_leading_zero 1 "natjoin: /dev/fd/01: No such file or directory" -- "$bin" good.txt /dev/fd/01
check fd_leading_zeros 1 "natjoin: /proc/self/fd/00000001: No such file or directory" -- "$bin" good.txt /proc/self/fd/00000001
# Descriptor 0 named: standard input's, open for reading only, refused as
# such, and the file behind it not opened anew for writing.
printf 'kept\n' >stdin_file.txt
check fd_zero_read_only 1 "natjoin: /dev/fd/0: Bad file descriptor" -- sh -c 'exec "$0" good.txt /dev/fd/0 <stdin_file.txt' "$bin"
expect fd_zero_read_only.kept same stdin_file.txt "kept
"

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
# --export: the folder holds the tables and the scripts; a bad input fails
# as the run does and leaves no folder.
check export 0 "" -- "$bin" --export exported good.txt
expect export.files test "$(ls exported | tr '\n' ' ')" = "README.txt duckdb.sql postgres.sql query.sql spark.sql sqlite3.sql t1-A.csv t2-B.csv "
expect export.no_leftovers no_leftovers
check export.not_empty 1 "natjoin: exported: the folder exists and is not empty" -- "$bin" --export exported good.txt
check export.bad_input 1 "natjoin: bad.txt:1: the formula names table 'C'" -- "$bin" --export exported_bad bad.txt
expect export.bad_input_no_folder test ! -e exported_bad
# A folder's name typed with separators after it names that folder.
check export.trailing_separators 0 "" -- "$bin" --export exported_slash// good.txt
expect export.trailing_separators_folder test -f exported_slash/query.sql
check export.needs_folder 2 "natjoin: --export needs a FOLDER" -- "$bin" --export
check export.one_input 2 "natjoin: --export takes one INPUT" -- "$bin" --export exported2 good.txt out.txt
check export.not_with_check 2 "natjoin: --check and --export do not go together" -- "$bin" --check --export exported2 good.txt
# Too few descriptors, at every limit from none to plenty, the export into an
# empty folder and a run replacing a file: either done, or said to have run
# out of descriptors (not some other error), the folder and the file as they
# were and nothing left. (From the least limit the program starts with.)
# (A sanitizer's runtime needs descriptors of its own to check memory.)
if [ "$sanitized" -eq 0 ]; then
  few_fds_ok=true
  printf 'old\n' >few_fds_out.txt
  least=3
  until (ulimit -n "$least" && exec "$bin" --version) </dev/null >/dev/null 2>&1 || [ "$least" -gt 16 ]; do
    least=$((least + 1))
  done
  for n in $(seq "$least" $((least + 12))); do
    rm -rf few_fds_folder && mkdir few_fds_folder
    for route in export file; do
      if [ $route = export ]; then
        (ulimit -n "$n" && exec "$bin" --export few_fds_folder good.txt) </dev/null >/dev/null 2>few_fds_err.txt
      else
        (ulimit -n "$n" && exec "$bin" good.txt few_fds_out.txt) </dev/null >/dev/null 2>few_fds_err.txt
      fi
      status=$?
      if [ $status -eq 0 ]; then
        [ -s few_fds_err.txt ] && { echo "FAIL few_fds.$route.$n: status 0 and $(cat few_fds_err.txt)"; few_fds_ok=false; }
        [ $route = file ] && printf 'old\n' >few_fds_out.txt
      elif [ $status -ne 1 ] || ! grep -q "Too many open files" few_fds_err.txt ||
           ! same few_fds_out.txt $'old\n' || [ -n "$(ls -A few_fds_folder)" ] || ! no_leftovers; then
        echo "FAIL few_fds.$route.$n: status $status: $(cat few_fds_err.txt)"; few_fds_ok=false
      fi
    done
  done
  expect few_fds.every_limit $few_fds_ok
  rm -rf few_fds_folder
fi

check dash_file 0 "" -- "$bin" ./- dash_file_out.txt
# A large input from a pipe where no temporary file can be made for it: held
# in memory whole, the same output as from the file.
{ printf 'Q(X,Y)\n\nX(x int)\n'; seq 0 29999; printf '\nY(x int, y text)\n29999,last\n'; } >piped.txt
"$bin" piped.txt piped_from_file.txt </dev/null >/dev/null 2>&1
cat piped.txt | env TMPDIR=/nonexistent "$bin" - piped_out.txt >/dev/null 2>piped_err.txt
expect piped_unspooled.status test $? -eq 0
expect piped_unspooled.same cmp -s piped_out.txt piped_from_file.txt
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
} >larger.txt  # 36 million result rows
{
  printf 'Q(X,Y)\n\nX(x int)\n'
  seq 0 19999
  printf '\nY(y text)\n'
  seq -f 'value%g' 0 5999
} >largest.txt  # 120 million (2 GB if it ran on): still writing when the signal comes, on a loaded machine too
for sig in INT TERM; do
  printf 'precious\n' >interrupted.txt
  env --default-signal=INT,TERM "$bin" largest.txt interrupted.txt </dev/null >/dev/null 2>interrupt_err.txt &
  pid=$!
  writing=false
  for _ in $(seq 1 200); do
    writing_output "$pid" && { writing=true; break; }
    sleep 0.02
  done
  signal_child "$sig" "$pid"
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
# Interrupted with standard error closed: nowhere to say so, and the run
# still ends at once, the target as it was and nothing left.
printf 'precious\n' >closed_err.txt
env --default-signal=INT "$bin" largest.txt closed_err.txt </dev/null >/dev/null 2>&- &
pid=$!
for _ in $(seq 1 200); do writing_output "$pid" && break; sleep 0.02; done
signal_child INT "$pid"
for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
ended=true
kill -0 "$pid" 2>/dev/null && { ended=false; signal_child KILL "$pid"; }
wait "$pid"
status=$?
expect interrupted_without_stderr.ended $ended
expect interrupted_without_stderr.status test "$status" -eq 130
expect interrupted_without_stderr.target_intact same closed_err.txt $'precious\n'
expect interrupted_without_stderr.no_leftovers no_leftovers
# A run long enough that a terminal would see its progress, with standard
# error a file: nothing printed there.
check progress_not_in_a_file 0 "" -- "$bin" largest.txt /dev/null
# The same while exporting: no folder, and no temporary folder, left,
# whatever files of whatever names it holds by then (those of the tables
# before the large one).
{
  printf 'Q(X,X)\n'
  for t in A Bb Cccc Ddddddd Eeeeeeeeeeeeeee Fffffffffffffffffffffffffffffffffff; do printf '\n%s(v int)\n1\n' "$t"; done
  printf '\nX(x int)\n'
  seq 0 5999999
} >export_larger.txt
env --default-signal=INT "$bin" --export exported_interrupted export_larger.txt </dev/null >/dev/null 2>interrupt_err.txt &
pid=$!
writing=false
for _ in $(seq 1 500); do
  [ -n "$(find . -maxdepth 2 -path './.natjoin-*/*-X.csv' 2>/dev/null)" ] && { writing=true; break; }
  sleep 0.01
done
signal_child INT "$pid"
wait "$pid"
status=$?
expect export_interrupted.was_writing $writing
expect export_interrupted.status test "$status" -eq 130
expect export_interrupted.no_folder test ! -e exported_interrupted
expect export_interrupted.no_leftovers no_leftovers
# A check waiting for its input ends at an interruption as a run does.
sleep 3 | env --default-signal=INT "$bin" --check - >/dev/null 2>interrupt_err.txt &
pid=$!
sleep 0.3
signal_child INT "$pid"
wait "$pid"
status=$?
expect check_interrupted.status test "$status" -eq 130
expect check_interrupted.message same interrupt_err.txt $'natjoin: interrupted\n'
# A signal the caller left ignored stays ignored.
(trap '' TERM; "$bin" huge.txt ignored.txt </dev/null >/dev/null 2>&1 & pid=$!; sleep 0.05; signal_child TERM "$pid"; wait "$pid"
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
  # The same where the file system cannot reserve the room first: copied in.
  if [ -n "$permissionless" ]; then
    printf 'old\n' >rootonly/shared.txt
    check locked_dir.no_reservation 0 "" -- as_nobody "${on_standin_fs[@]}" \
      "$bin" good.txt rootonly/shared.txt
    expect locked_dir.no_reservation_copied_in same rootonly/shared.txt "$expected"
    # The target's close failing after the copy (EIO, as a network file
    # system reports a lost write there) is a failure, the complete output
    # kept; a close interrupted (EINTR: the file is closed all the same) is
    # none.
    printf 'old\n' >rootonly/shared.txt
    check locked_dir.close_fails 1 \
      "natjoin: rootonly/shared.txt: copying the finished output into it failed: Input/output error; the complete output is in " \
      -- as_nobody "${on_standin_fs[@]}" NATJOIN_TEST_CLOSE_FAILS=EIO "$bin" good.txt rootonly/shared.txt
    kept=$(sed -n 's/.*; the complete output is in //p' stderr.txt)
    expect locked_dir.close_fails.kept same "$kept" "$expected"
    rm -f "$kept"
    check locked_dir.close_interrupted 0 "" -- as_nobody "${on_standin_fs[@]}" NATJOIN_TEST_CLOSE_FAILS=EINTR \
      "$bin" good.txt rootonly/shared.txt
    # The copy's writes taking nothing, with no error: an I/O error, never
    # a run that waits on it for ever.
    check locked_dir.copy_writes_nothing 1 \
      "natjoin: rootonly/shared.txt: copying the finished output into it failed: Input/output error; the complete output is in " \
      -- as_nobody "${on_standin_fs[@]}" NATJOIN_TEST_WRITES_NOTHING=at_end timeout 60 "$bin" good.txt rootonly/shared.txt
    kept=$(sed -n 's/.*; the complete output is in //p' stderr.txt)
    expect locked_dir.copy_writes_nothing.kept same "$kept" "$expected"
    rm -f "$kept"
  fi
  check locked_dir.closed_target 1 "natjoin: rootonly/closed.txt: Permission denied" -- \
    as_nobody "$bin" good.txt rootonly/closed.txt
  expect locked_dir.closed_unchanged same rootonly/closed.txt 'old
'
  check locked_dir.new_file 1 "natjoin: rootonly/new.txt: Permission denied" -- as_nobody "$bin" good.txt rootonly/new.txt
  check locked_dir.no_tmpdir 1 "natjoin: rootonly/shared.txt: its folder may not be written, and no temporary file can be made in /nonexistent (TMPDIR) either: No such file or directory" -- \
    env TMPDIR=/nonexistent setpriv --reuid=nobody --regid=nogroup --clear-groups "$bin" good.txt rootonly/shared.txt
  # The export as a user: refused in a folder the user may not change,
  # leaving nothing; made in one the user owns, with the user's files.
  check locked_dir.export 1 "natjoin: rootonly/exported: Permission denied" -- as_nobody "$bin" --export rootonly/exported good.txt
  expect locked_dir.export_nothing_left test "$(ls -A rootonly | tr '\n' ' ')" = "closed.txt shared.txt "
  mkdir -p mine && chown nobody mine
  check user_export 0 "" -- as_nobody "$bin" --export mine/exported good.txt
  expect user_export.owned test "$(stat -c %U mine/exported mine/exported/t1-A.csv | sort -u)" = nobody
  # Another user's file the user may write, in the user's folder: replaced,
  # its group kept (one the user is in, not the user's first), its owner
  # now the user (who may give a file to no one else).
  if getent group users >/dev/null; then
    printf 'old\n' >mine/roots.txt
    chown root:users mine/roots.txt
    chmod 666 mine/roots.txt
    check others_file 0 "" -- setpriv --reuid=nobody --regid=nogroup --groups=users "$bin" good.txt mine/roots.txt
    expect others_file.replaced same mine/roots.txt "$expected"
    expect others_file.group_kept test "$(stat -c %U:%G mine/roots.txt)" = nobody:users
  fi
  # A file the user may not write is refused, not replaced.
  printf 'old\n' >mine/read_only.txt
  chown nobody mine/read_only.txt
  chmod 444 mine/read_only.txt
  check read_only_target 1 "natjoin: mine/read_only.txt: Permission denied" -- as_nobody "$bin" good.txt mine/read_only.txt
  expect read_only_target.unchanged same mine/read_only.txt 'old
'
  # A shared file in a sticky folder (as in /tmp) that another user owns:
  # the rename is refused, the copy into the file is not.
  mkdir sticky && chmod 1777 sticky
  printf 'old\n' >sticky/shared.txt
  chmod 666 sticky/shared.txt
  check sticky_dir 0 "" -- as_nobody "$bin" good.txt sticky/shared.txt
  expect sticky_dir.copied_in same sticky/shared.txt "$expected"
  expect sticky_dir.no_leftovers test "$(ls -A sticky)" = shared.txt
  expect locked_dir.no_leftovers test -z "$(find /tmp -maxdepth 1 -name '.natjoin-*' -user nobody)"
else
  echo "note: the checks as an unprivileged user need root, setpriv and a checkout 'nobody' may read"
fi

# Outputs that must be refused or handled with care.
# A target that is the input, reached through a descriptor: refused, the
# input unchanged.
cp good.txt m2.txt
"$bin" m2.txt /dev/stdout </dev/null 1<>m2.txt 2>stderr.txt
expect input_as_stdout.status test $? -eq 1
expect input_as_stdout.message grep -q "^natjoin: /dev/stdout: it is the input file" stderr.txt
expect input_as_stdout.input_kept cmp -s m2.txt good.txt
cp good.txt m3.txt
( exec 7<>m3.txt; "$bin" m3.txt /proc/self/fd/7 </dev/null >/dev/null 2>stderr.txt )
expect input_as_fd.status test $? -eq 1
expect input_as_fd.input_kept cmp -s m3.txt good.txt
# A loop of symbolic links is an error, not a new file.
ln -s loop_b loop_a
ln -s loop_a loop_b
check symlink_loop 1 "natjoin: loop_a: Too many levels of symbolic links" -- "$bin" good.txt loop_a
expect symlink_loop.links_stay test -L loop_a -a -L loop_b
# Empty paths, a socket, and names that hold control characters.
check empty_input 1 "natjoin: '': the input path is empty" -- "$bin" "" out.txt
check empty_output 1 "natjoin: '': the output path is empty" -- "$bin" good.txt ""
check empty_folder 1 "natjoin: '': the folder path is empty" -- "$bin" --export "" good.txt
if command -v python3 >/dev/null; then
  python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.bind("sock")'
  check socket_input 1 "natjoin: sock: it is a socket, not a file" -- "$bin" sock out.txt
  check socket_output 1 "natjoin: sock: it is a socket, not a file" -- "$bin" good.txt sock
  # Standard input a socket (one end of a pair, the database sent down the
  # other) is refused as a socket named is.
  socket_stdin() {
    python3 -c 'import socket, subprocess, sys
a, b = socket.socketpair()
b.sendall(open("good.txt", "rb").read())
b.shutdown(socket.SHUT_WR)
sys.exit(subprocess.run(sys.argv[1:], stdin=a).returncode)' "$@"
  }
  check socket_stdin 1 "natjoin: <stdin>: it is a socket, not a file" -- socket_stdin "$bin" - out.txt
fi
# An input that refuses to open with ENXIO as a socket does, a device whose
# driver is missing, is not called a socket (only root makes such a node;
# a number set aside for local use, which no driver here takes).
if mknod no_driver c 240 77 2>/dev/null && ! (exec 3<no_driver) 2>/dev/null; then
  check no_driver_input 1 "natjoin: no_driver: No such device or address" -- "$bin" no_driver out.txt
fi
rm -f no_driver
check control_characters_escaped 1 'natjoin: in\x1b[31mred\x0aline: No such file or directory' -- \
  "$bin" $'in\e[31mred\nline' out.txt
# C1 controls too: CSI as UTF-8 and as a single byte, in a name and in data.
check c1_controls_escaped 1 'natjoin: in\xc2\x9b31m\x9b1m.txt: No such file or directory' -- \
  "$bin" $'in\xc2\x9b31m\x9b1m.txt' out.txt
printf 'Q(A,\302\2331m)\n\nA(x int)\n1\n' >c1_formula.txt
check c1_controls_escaped.data 1 "natjoin: c1_formula.txt:1: the formula names table '\\xc2\\x9b1m', which the input does not define" -- \
  "$bin" c1_formula.txt out.txt
# Names as long as the file system allows, and long relative paths: the
# temporary's name never makes the path longer than the target's.
long_name=$(printf 'n%.0s' $(seq 1 255))
check longest_name 0 "" -- "$bin" good.txt "$long_name"
expect longest_name.content same "$long_name" "$expected"
rm -f "$long_name"
deep=.
while [ ${#deep} -lt 3900 ]; do deep="$deep/$(printf 'd%.0s' $(seq 1 200))"; done
mkdir -p "$deep"
long_path="$deep/$(printf 'f%.0s' $(seq 1 $((4090 - ${#deep}))))"
check long_path 0 "" -- "$bin" good.txt "$long_path"
expect long_path.content same "$long_path" "$expected"
rm -rf ./ddd*
# Writes that fail stop the run at once, even when the result would take
# hours to compute (four tables of 1,000 rows: 10^12 rows); the timeout
# only guards against a hang.
{
  printf 'Q(A,B,C,D)\n\n'
  for t in A B C D; do printf '%s(%s int)\n' "$t" "$(echo "$t" | tr A-D a-d)"; seq 1 1000; printf '\n'; done
} >runaway.txt
# Written to a file, the same is refused before a byte is written: its
# 10^12 rows need more than any disk here has.
if [ "$(df -Pk . | awk 'NR == 2 { print $4 }')" -lt 900000000 ]; then
  check runaway_needs_more_than_the_disk 1 "natjoin: runaway.txt.out: the output needs at least 1000." -- "$bin" runaway.txt runaway.txt.out
  expect runaway_needs_more_than_the_disk.says_what_is_free grep -q "and its file system (.) has .* free" stderr.txt
  expect runaway_needs_more_than_the_disk.nothing_written test ! -e runaway.txt.out
  # Root may fill the blocks the file system keeps back for it, so the
  # room said free to root counts them (told apart where they are many).
  if [ "$(id -u)" -eq 0 ]; then
    expect free_space_of_root python3 -c 'import os, re, sys
s = os.statvfs(".")
free, avail = s.f_bfree * s.f_frsize / 1e9, s.f_bavail * s.f_frsize / 1e9
m = re.search(r"has ([0-9.]+) (GB|MB|bytes) free", open("stderr.txt").read())
said = float(m.group(1)) / {"GB": 1, "MB": 1e3, "bytes": 1e9}[m.group(2)]
sys.exit(free > 1.2 * avail + 1 and abs(said - avail) < abs(said - free))'
  fi
fi
if [ -w /dev/full ]; then
  check runaway_into_full_device 1 "natjoin: /dev/full: No space left on device" -- timeout 60 "$bin" runaway.txt /dev/full
fi
# A file size limit (ulimit -f) fails the write with a message instead of
# killing natjoin; nothing is left, the old output is kept.
printf 'old\n' >limited.txt
check file_size_limit 1 "natjoin: limited.txt: File too large" -- sh -c "ulimit -f 200; exec '$bin' grows.txt limited.txt"
expect file_size_limit.old_kept same limited.txt 'old
'
expect file_size_limit.no_leftovers no_leftovers
# The other signals that end a process leave nothing either: SIGQUIT and
# SIGPIPE end it as they end any program, quietly (the status says which
# signal), the others as an interruption. And the output directory may be
# renamed under a running natjoin: the output goes into the folder that
# was opened at the start, wherever it is now.
for sig in QUIT ALRM USR1 PIPE; do
  printf 'precious\n' >signalled.txt
  env --default-signal "$bin" largest.txt signalled.txt </dev/null >/dev/null 2>signalled_err.txt &
  pid=$!
  for _ in $(seq 1 200); do writing_output "$pid" && break; sleep 0.02; done
  signal_child "$sig" "$pid"
  wait "$pid" 2>/dev/null
  status=$?
  expect "signal_$sig.status" test "$status" -eq $((128 + $(kill -l "$sig")))
  case $sig in
    QUIT | PIPE) expect "signal_$sig.quiet" test ! -s signalled_err.txt ;;
    *) expect "signal_$sig.message" same signalled_err.txt 'natjoin: interrupted
' ;;
  esac
  expect "signal_$sig.target_intact" same signalled.txt 'precious
'
  expect "signal_$sig.no_leftovers" test -z "$(find . -name '.natjoin-*' -o -name 'core*')"
done
mkdir moving
"$bin" larger.txt moving/out.txt </dev/null >/dev/null 2>moved_err.txt &
pid=$!
for _ in $(seq 1 200); do writing_output "$pid" && break; sleep 0.02; done
mv moving moved
wait "$pid"
expect moved_directory.succeeds test $? -eq 0
expect moved_directory.output_in_the_moved_folder test "$(ls -A moved)" = out.txt
"$bin" larger.txt moved_expected.txt </dev/null
expect moved_directory.output_complete cmp -s moved/out.txt moved_expected.txt
rm -rf moved
# A mapped input that shrinks while it is read: a message and status 1,
# not a crash.
{
  printf 'Q(X,Y)\n\nX(x int)\n'
  seq 0 9999999
  printf '\nY(y text)\n1\n'
} >shrinking.txt
"$bin" shrinking.txt /dev/null </dev/null >/dev/null 2>shrink_err.txt &
pid=$!
sleep 0.1
truncate -s 100 shrinking.txt
wait "$pid"
status=$?
# (A run that got past the truncated part before it happened ends well.)
if [ "$status" -ne 0 ]; then
  expect shrunk_input.status test "$status" -eq 1
  expect shrunk_input.message grep -q "^natjoin: shrinking.txt: the input changed while it was read" shrink_err.txt
fi
# Standard output that cannot be written is an error for --help too.
if [ -w /dev/full ]; then
  check help_into_full_device 1 "natjoin: <stdout>: No space left on device" -- sh -c "exec '$bin' --help >/dev/full"
  check version_into_full_device 1 "natjoin: <stdout>: No space left on device" -- sh -c "exec '$bin' --version >/dev/full"
  check check_into_full_device 1 "natjoin: <stdout>: No space left on device" -- sh -c "exec '$bin' --check good.txt >/dev/full"
fi
# Piped input is read as a file is, whatever its size.
seq 1 100 | sed 's/^/x/' >/dev/null
{ printf 'Q(A,B)\n\nA(x int)\n'; seq 1 200000; printf '\nB(y int)\n7\n'; } >piped.txt
"$bin" piped.txt from_file.txt </dev/null >/dev/null 2>&1
cat piped.txt | "$bin" - from_pipe.txt >/dev/null 2>&1
expect piped_input.same_as_file cmp -s from_file.txt from_pipe.txt
# Owner, group and permissions of a replaced file stay; setuid and setgid
# do not carry over.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  printf 'old\n' >owned.txt
  chown nobody:nogroup owned.txt
  chmod 6754 owned.txt
  check owner_kept 0 "" -- "$bin" good.txt owned.txt
  expect owner_kept.owner test "$(stat -c %U:%G owned.txt)" = nobody:nogroup
  expect owner_kept.mode test "$(stat -c %a owned.txt)" = 754
  # Root's own file with another group: that group stays too.
  printf 'old\n' >root_owned.txt
  chown 0:nogroup root_owned.txt
  check owner_kept_root 0 "" -- "$bin" good.txt root_owned.txt
  expect owner_kept_root.group test "$(stat -c %u:%G root_owned.txt)" = 0:nogroup
fi
# Root writing into a folder another user owns, while that user swaps the
# folder for a link to a folder of root's: the output goes into the folder
# as it was opened, never into root's, and takes the old file's owner only
# where it replaces that very file.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
  mkdir -p bob/d rootonly2 && chown -R nobody bob && chmod 700 rootonly2
  printf 'victim\n' >bob/d/victim && chown nobody bob/d/victim
  "$bin" larger.txt bob/d/victim </dev/null >/dev/null 2>swap_err.txt &
  pid=$!
  for _ in $(seq 1 200); do writing_output "$pid" && break; sleep 0.02; done
  as_nobody sh -c 'mv bob/d bob/d.old && ln -s ../rootonly2 bob/d'
  wait "$pid"
  expect swapped_folder.succeeds test $? -eq 0
  expect swapped_folder.nothing_in_roots_folder test -z "$(ls -A rootonly2)"
  expect swapped_folder.output_where_opened test "$(stat -c %U:%s bob/d.old/victim)" = "nobody:$(stat -c %s moved_expected.txt)"
fi
# Every path of this process's descriptor table is written through the
# descriptor, as /proc/self/fd/N is: appended, the file never replaced.
for fd_path in /proc/thread-self/fd/1 "/proc/self/task/\$\$/fd/1" "/proc/\$\$/fd/1"; do
  printf 'log\n' >log.txt
  sh -c "exec '$bin' good.txt $fd_path" </dev/null >>log.txt 2>stderr.txt
  expect "descriptor_path.$fd_path.status" test $? -eq 0
  expect "descriptor_path.$fd_path.appended" same log.txt "log
$expected"
done
# A chain of links as long as the system follows (40) ends at the file it
# names, which is replaced; one link more is a loop, as the system says.
printf 'old\n' >chain_target.txt
ln -sfn chain_target.txt chain1
for i in $(seq 2 41); do ln -sfn "chain$((i - 1))" "chain$i"; done
check link_chain_40 0 "" -- "$bin" good.txt chain40
expect link_chain_40.replaced_the_file same chain_target.txt "$expected"
expect link_chain_40.links_kept test -L chain40 -a -L chain1
check link_chain_41 1 "natjoin: chain41: Too many levels of symbolic links" -- "$bin" good.txt chain41
rm -f chain[0-9]* chain_target.txt
# Input from a pipe that gives one byte, then the rest: the same output.
{ printf '%s' "${good:0:1}"; sleep 0.3; printf '%s' "${good:1}"; } | "$bin" - trickled_out.txt 2>trickled_err.txt
expect trickled_pipe.status test "${PIPESTATUS[1]}" -eq 0
expect trickled_pipe.content same trickled_out.txt "$expected"
# A thread id of one digit (natjoin the first process of a process
# namespace of its own, where one may be made).
if unshare -pf --mount-proc true 2>/dev/null; then
  printf 'log\n' >log.txt
  unshare -pf --mount-proc sh -c "exec '$bin' good.txt /proc/self/task/1/fd/1" </dev/null >>log.txt 2>stderr.txt
  expect descriptor_path.one_digit_thread.status test $? -eq 0
  expect descriptor_path.one_digit_thread.appended same log.txt "log
$expected"
fi
# The same at the end of a chain of links as long as the system follows
# (40, the descriptor's own link the last): through the descriptor,
# appended.
ln -sfn /proc/self/fd/1 fd_link0
for i in $(seq 1 38); do ln -sfn "fd_link$((i - 1))" "fd_link$i"; done
printf 'log\n' >log.txt
sh -c "exec '$bin' good.txt fd_link38" </dev/null >>log.txt 2>stderr.txt
expect descriptor_link_chain.status test $? -eq 0
expect descriptor_link_chain.appended same log.txt "log
$expected"
# A file system without permissions or owners (FAT, where setting them
# fails with EPERM; others and some kernels say ENOSYS or EOPNOTSUPP):
# written as cp writes there, new and replaced files.
if [ -n "$permissionless" ]; then
  for refusal in EPERM ENOSYS EOPNOTSUPP; do
    printf 'old\n' >fat_out.txt
    rm -f fat_new.txt
    no_permissions() {
      "${on_standin_fs[@]}" NATJOIN_TEST_NO_PERMISSIONS=$refusal "$@"
    }
    check "permissionless_fs_$refusal.replaced" 0 "" -- no_permissions "$bin" good.txt fat_out.txt
    expect "permissionless_fs_$refusal.content" same fat_out.txt "$expected"
    check "permissionless_fs_$refusal.new" 0 "" -- no_permissions "$bin" good.txt fat_new.txt
    expect "permissionless_fs_$refusal.new_content" same fat_new.txt "$expected"
    # Both as natjoin made them: its owner's to read and write alone.
    expect "permissionless_fs_$refusal.mode" test "$(stat -c %a fat_out.txt fat_new.txt | sort -u)" = 600
    expect "permissionless_fs_$refusal.no_leftovers" no_leftovers
  done
  # Nor files without a name (vfat; older kernels refuse O_TMPFILE in
  # several ways): a named temporary takes their place.
  for refusal in EISDIR EINVAL EOPNOTSUPP; do
    printf 'old\n' >fat_out.txt
    rm -f fat_new.txt
    check "no_tmpfile_$refusal.replaced" 0 "" -- "${on_standin_fs[@]}" NATJOIN_TEST_NO_TMPFILE=$refusal \
      "$bin" good.txt fat_out.txt
    expect "no_tmpfile_$refusal.content" same fat_out.txt "$expected"
    check "no_tmpfile_$refusal.new" 0 "" -- "${on_standin_fs[@]}" NATJOIN_TEST_NO_TMPFILE=$refusal \
      "$bin" good.txt fat_new.txt
    expect "no_tmpfile_$refusal.new_content" same fat_new.txt "$expected"
    expect "no_tmpfile_$refusal.no_leftovers" no_leftovers
  done
  # A file system that takes no bytes of a write and says no error: an
  # I/O error, never a run that waits on it for ever.
  printf 'old\n' >fat_out.txt
  check writes_nothing 1 "natjoin: fat_out.txt: Input/output error" -- "${on_standin_fs[@]}" \
    NATJOIN_TEST_WRITES_NOTHING=1 timeout 60 "$bin" good.txt fat_out.txt
  expect writes_nothing.kept same fat_out.txt "old
"
  expect writes_nothing.no_leftovers no_leftovers
  # The same where only the uncached writes of an output's whole pages
  # take nothing (90,000 rows: a megabyte).
  { printf 'Q(X,Y)\n\nX(x int)\n'; seq 0 299; printf '\nY(y text)\n'; seq -f 'value%g' 0 299; } >fat_large.txt
  check writes_nothing.uncached 1 "natjoin: fat_out.txt: Input/output error" -- "${on_standin_fs[@]}" \
    NATJOIN_TEST_WRITES_NOTHING=uncached timeout 60 "$bin" fat_large.txt fat_out.txt
  expect writes_nothing.uncached_kept same fat_out.txt "old
"
  # Setting them failing otherwise (a disk's error) is a failure: said,
  # the target as it was, no new file.
  printf 'old\n' >fat_out.txt
  rm -f fat_new.txt
  check permissions_failing.replaced 1 "natjoin: fat_out.txt: Input/output error" -- \
    "${on_standin_fs[@]}" NATJOIN_TEST_NO_PERMISSIONS=EIO "$bin" good.txt fat_out.txt
  expect permissions_failing.kept same fat_out.txt "old
"
  check permissions_failing.new 1 "natjoin: fat_new.txt: Input/output error" -- \
    "${on_standin_fs[@]}" NATJOIN_TEST_NO_PERMISSIONS=EIO "$bin" good.txt fat_new.txt
  expect permissions_failing.no_new_file test ! -e fat_new.txt
  expect permissions_failing.no_leftovers no_leftovers
  # So is giving the output the owner of a target that is another user's
  # (as root), the permissions set or not.
  if [ "$(id -u)" = 0 ]; then
    printf 'old\n' >fat_owned.txt
    chown nobody fat_owned.txt
    check permissions_failing.owner 1 "natjoin: fat_owned.txt: Input/output error" -- \
      "${on_standin_fs[@]}" NATJOIN_TEST_OWNER_FAILS=EIO "$bin" good.txt fat_owned.txt
    expect permissions_failing.owner_kept same fat_owned.txt "old
"
  fi
  # A file system that cannot sync a file (EINVAL) has nothing to wait
  # for; one that went read-only under the run (EROFS) has not kept it.
  printf 'old\n' >fat_out.txt
  check sync_unsupported 0 "" -- "${on_standin_fs[@]}" NATJOIN_TEST_SYNC_FAILS=EINVAL "$bin" good.txt fat_out.txt
  expect sync_unsupported.replaced same fat_out.txt "$expected"
  printf 'old\n' >fat_out.txt
  check sync_read_only 1 "natjoin: fat_out.txt: Read-only file system" -- \
    "${on_standin_fs[@]}" NATJOIN_TEST_SYNC_FAILS=EROFS "$bin" good.txt fat_out.txt
  expect sync_read_only.kept same fat_out.txt "old
"
  expect sync_read_only.no_leftovers no_leftovers
  # Standard input a pipe whose bytes fail to move into natjoin's copy of
  # it (a disk's error): said, as any failed read is, not read another way.
  printf '%s' "$good" | "${on_standin_fs[@]}" NATJOIN_TEST_SPLICE_FAILS=1 "$bin" - splice_out.txt 2>stderr.txt
  expect splice_fails.status test "${PIPESTATUS[1]}" -eq 1
  expect splice_fails.said same stderr.txt "natjoin: <stdin>: Input/output error
"
  expect splice_fails.nothing_written test ! -e splice_out.txt
fi
# Memory refused to the second thread ends the run as memory refused to
# the first does: "out of memory", status 1, nothing left; never an abort.
if [ "$sanitized" -eq 0 ]; then
{
  printf 'Q(A,B)\n\nA(k int, a text)\n'
  seq 0 299999 | awk '{ print $1 % 100 ",value number " $1 }'
  printf '\nB(k int, b text)\n'
  seq 0 99 | awk '{ print $1 ",other " $1 }'
} >two_threads.txt  # 7 MB: its output is made on two threads
# An input larger than the address space a limit leaves: refused, saying
# so, before any output is made.
truncate -s 300M unmappable.txt
check input_unmappable 1 "natjoin: unmappable.txt: Cannot allocate memory: there is no address space to map its 300 MB" \
  -- sh -c "ulimit -v 200000; exec '$bin' unmappable.txt unmappable_out.txt"
expect input_unmappable.no_output test ! -e unmappable_out.txt
rm -f unmappable.txt
for limit in 22000 24000 26000 28000 30000 34000; do
  printf 'old\n' >limited_memory.txt
  sh -c "ulimit -v $limit; exec '$bin' two_threads.txt limited_memory.txt" </dev/null >/dev/null 2>stderr.txt
  status=$?
  expect "memory_limit.$limit.status_0_or_1" test "$status" -eq 0 -o "$status" -eq 1
  if [ "$status" -eq 1 ]; then
    expect "memory_limit.$limit.message" grep -q "^natjoin: " stderr.txt
    expect "memory_limit.$limit.old_kept" same limited_memory.txt 'old
'
  else
    # Success says nothing: a message with status 0 is a failure reported
    # as success.
    expect "memory_limit.$limit.silent" test ! -s stderr.txt
  fi
done
expect memory_limit.no_leftovers no_leftovers
fi
# --check of Cartesian steps followed by a join on all their columns counts
# in the run's memory: a few megabytes, not the cube of the table sizes.
{
  printf 'Q(T1,T2,T3,T4)\n\n'
  for t in 1 2 3; do printf 'T%s(c%s int)\n' $t $t; seq 0 199; printf '\n'; done
  printf 'T4(c1 int, c2 int, c3 int)\n5,6,7\n'
} >cube.txt
if [ "$sanitized" -eq 0 ]; then
  check check_cube 0 "" -- sh -c "ulimit -v 200000; exec '$bin' --check cube.txt"
else
  check check_cube 0 "" -- "$bin" --check cube.txt
fi
expect check_cube.count grep -q "^result: 1 row in 3 columns" stdout.txt
# Streaming gives the input's pages back behind it: a 100 MB input's run,
# check and export each peak at a few tens of megabytes, whatever its size
# (one that kept every page it read would peak above the input's size).
if [ "$sanitized" -eq 0 ]; then
  awk 'BEGIN { printf "Q(Emp,Dept)\n\nDept(dept int, city text)\n";
               for (d = 0; d < 1000; d++) printf "%d,city%d\n", d, d;
               printf "\nEmp(name text, dept int, salary int)\n";
               for (i = 0; i < 5500000; i++) printf "n%d,%d,%d\n", i, i % 1000, 1000 + i % 5000 }' >streamed.txt
  peak_mb() { python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024)' "$@"; }
  input_mb=$(( $(stat -c %s streamed.txt) >> 20 ))
  for run in "file:streamed.txt streamed_out.txt" "null:streamed.txt /dev/null" "check:--check streamed.txt" \
             "export:--export streamed_export streamed.txt"; do
    name=${run%%:*}
    # shellcheck disable=SC2086
    mb=$(peak_mb "$bin" ${run#*:}) || mb=999999
    expect "streamed_memory.$name.${mb}MB_of_${input_mb}MB" test "$mb" -lt 64
  done
  rm -rf streamed.txt streamed_out.txt streamed_export
fi
# Started with its standard streams closed (as some service managers and
# scripts start programs), natjoin's files take the lowest descriptors,
# 0 and 1: they are files like any other.
check closed_streams 0 "" -- sh -c "exec '$bin' good.txt closed_streams.txt <&- >&-"
expect closed_streams.output same closed_streams.txt "$expected"
# Told to write to a standard output that is closed (the input then takes
# its descriptor) or open only for reading, natjoin says so; it does not
# take the input for the output.
check closed_stdout 1 "natjoin: <stdout>: Bad file descriptor" -- sh -c "exec '$bin' good.txt - >&-"
check read_only_stdout 1 "natjoin: <stdout>: Bad file descriptor" -- sh -c "exec '$bin' good.txt - 1<closed_streams.txt"
printf 'old\n' >secret.txt
chmod 600 secret.txt
check private_kept 0 "" -- "$bin" good.txt secret.txt
expect private_kept.mode test "$(stat -c %a secret.txt)" = 600

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
