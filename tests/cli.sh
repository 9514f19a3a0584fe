#!/usr/bin/env bash
# End-to-end checks of the command line, of paths and of what is left on disk
# after success and failure. usage: cli.sh NATJOIN
set -u
bin=$1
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
no_leftovers() { [ -z "$(find . -name '*natjoin-tmp*')" ]; }

printf '%s' "$good" >good.txt
printf '%s' "$bad" >bad.txt

# Command line.
check usage.none 2 "usage: natjoin INPUT OUTPUT" -- "$bin"
check usage.one 2 "usage: natjoin INPUT OUTPUT" -- "$bin" good.txt
check help 0 "" -- "$bin" --help
expect help.stdout grep -q "usage: natjoin INPUT OUTPUT" stdout.txt
check help.short 0 "" -- "$bin" -h
check version 0 "" -- "$bin" --version
expect version.stdout grep -q "^natjoin [0-9]" stdout.txt
check extra_arguments_ignored 0 "" -- "$bin" good.txt extra.txt more args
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

# Killed while writing: the old target stays whole; the temporary file left
# behind says what it is.
printf 'precious\n' >victim.txt
"$bin" huge.txt victim.txt </dev/null >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  tmp=$(find . -name '.victim.txt.natjoin-tmp-*' -size +1M | head -n 1)
  [ -n "$tmp" ] && break
  sleep 0.05
done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
expect killed.was_writing test -n "$tmp"
expect killed.target_intact same victim.txt 'precious
'
rm -f .victim.txt.natjoin-tmp-*

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
