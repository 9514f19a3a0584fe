#!/usr/bin/env bash
# Runs one end-to-end case: natjoin on CASE/input.txt, in a scratch folder.
#   CASE/expected.txt  the output file the run must write (exit 0, no message)
#   CASE/expected.err  the message the run must print (exit 1, or CASE/status),
#                      leaving no output file behind
# usage: golden.sh NATJOIN CASE_DIR
set -u
bin=$1 case=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$case/input.txt" "$work/input.txt"
cd "$work"
"$bin" input.txt output.txt </dev/null >stdout.txt 2>stderr.txt
status=$?
fail() { echo "FAIL $(basename "$case"): $*"; exit 1; }
if [ -f "$case/expected.txt" ]; then
  [ "$status" -eq 0 ] || fail "exit status $status: $(cat stderr.txt)"
  [ -s stderr.txt ] && fail "unexpected message: $(cat stderr.txt)"
  cmp -s output.txt "$case/expected.txt" || { diff "$case/expected.txt" output.txt | head -20; fail "output differs"; }
else
  want_status=1
  [ -f "$case/status" ] && want_status=$(cat "$case/status")
  [ "$status" -eq "$want_status" ] || fail "exit status $status, expected $want_status"
  cmp -s stderr.txt "$case/expected.err" || { diff "$case/expected.err" stderr.txt; fail "message differs"; }
  [ -e output.txt ] && fail "an output file was left behind"
  leftovers=$(ls -A | grep -v -x -e input.txt -e stdout.txt -e stderr.txt)
  [ -n "$leftovers" ] && fail "files left behind: $leftovers"
fi
cmp -s input.txt "$case/input.txt" || fail "the input was changed"
echo "ok $(basename "$case")"
