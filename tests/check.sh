#!/usr/bin/env bash
# Runs one case of `natjoin --check` on CASE/input.txt, in a scratch folder.
#   CASE/expected.txt  what it must print (exit 0, no message); the result's
#                      row count it prints must be that of a real run, unless
#                      CASE/too_large_to_run says the result is too large
#   CASE/expected.err  the message it must print instead (exit 1, or CASE/status)
# Either way it must write no file.
# usage: check.sh NATJOIN CASE_DIR
set -u
bin=$1 case=$2
name=$(basename "$case")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $name: $1"; exit 1; }
cp "$case/input.txt" "$work/input.txt"
cd "$work" || exit 1
"$bin" --check input.txt </dev/null >stdout.txt 2>stderr.txt
status=$?
if [ -f "$case/expected.txt" ]; then
  [ "$status" -eq 0 ] || fail "exit status $status: $(cat stderr.txt)"
  [ -s stderr.txt ] && fail "unexpected message: $(cat stderr.txt)"
  cmp -s stdout.txt "$case/expected.txt" || { diff "$case/expected.txt" stdout.txt; fail "report differs"; }
  [ -f "$case/too_large_to_run" ] && { echo "ok $name"; exit 0; }
  counted=$(sed -n 's/^result: \([0-9]*\) rows\{0,1\}[, ].*/\1/p' stdout.txt)
  "$bin" input.txt output.txt </dev/null >/dev/null 2>&1 || fail "the run itself failed"
  header=$(grep -a -n '^result(' output.txt | tail -n 1 | cut -d: -f1)
  written=$(( $(wc -l <output.txt) - header ))
  [ "$counted" = "$written" ] || fail "the report counts $counted result rows, the run wrote $written"
  rm output.txt
else
  want=1
  [ -f "$case/status" ] && want=$(cat "$case/status")
  [ "$status" -eq "$want" ] || fail "exit status $status, expected $want"
  cmp -s stderr.txt "$case/expected.err" || { diff "$case/expected.err" stderr.txt; fail "message differs"; }
  [ -s stdout.txt ] && fail "printed a report: $(cat stdout.txt)"
fi
leftovers=$(ls -A | grep -v -x -e input.txt -e stdout.txt -e stderr.txt)
[ -n "$leftovers" ] && fail "files left behind: $leftovers"
echo "ok $name"
