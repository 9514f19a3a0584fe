#!/usr/bin/env bash
# Runs one end-to-end case: natjoin on CASE/input.txt, in a scratch folder.
#   CASE/expected.txt  the output file the run must write (exit 0, no message)
#   CASE/expected.err  the message the run must print (exit 1, or CASE/status),
#                      leaving no output file behind
# usage: golden.sh NATJOIN CASE_DIR
#        golden.sh --windows NATJOIN.EXE CASE_DIR
# With --windows the binary runs under Wine ($WINE, default wine64), every
# expected line end is CR LF, and the case runs twice: with its input as it
# is and with every line end of the input turned into CR LF.
set -u
windows=0
if [ "$1" = --windows ]; then windows=1; shift; fi
bin=$1 case=$2
name=$(basename "$case")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

to_crlf() { perl -pe 's/(?<!\r)\n/\r\n/g' "$1" >"$2"; }
fail() { echo "FAIL $name ($1): $2"; exit 1; }

# run_case LABEL INPUT EXPECTED_OUT EXPECTED_ERR
run_case() {
  local label=$1 input=$2 want_out=$3 want_err=$4
  rm -rf "$work/run" && mkdir "$work/run"
  cp "$input" "$work/run/input.txt"
  (
    cd "$work/run" || exit 1
    if [ "$windows" -eq 1 ]; then
      "${WINE:-/usr/lib/wine/wine64}" "$bin" input.txt output.txt </dev/null >stdout.txt 2>stderr.txt
      status=$?
      # natjoin never fails without a message; Wine failing to start the
      # program does. Such a start is tried once more, and said so.
      if [ "$status" -ne 0 ] && [ ! -s stderr.txt ]; then
        echo "note $name ($label): Wine ended with status $status and no message; running again" >&2
        rm -f output.txt
        "${WINE:-/usr/lib/wine/wine64}" "$bin" input.txt output.txt </dev/null >stdout.txt 2>stderr.txt
        status=$?
      fi
    else
      "$bin" input.txt output.txt </dev/null >stdout.txt 2>stderr.txt
      status=$?
    fi
    echo "$status" >status.txt
  )
  local dir=$work/run
  local status
  status=$(cat "$dir/status.txt")
  if [ -f "$want_out" ]; then
    [ "$status" -eq 0 ] || fail "$label" "exit status $status: $(cat "$dir/stderr.txt")"
    [ -s "$dir/stderr.txt" ] && fail "$label" "unexpected message: $(cat "$dir/stderr.txt")"
    cmp -s "$dir/output.txt" "$want_out" || { diff "$want_out" "$dir/output.txt" | head -20; fail "$label" "output differs"; }
  else
    local want_status=1
    [ -f "$case/status" ] && want_status=$(cat "$case/status")
    [ "$status" -eq "$want_status" ] || fail "$label" "exit status $status, expected $want_status"
    cmp -s "$dir/stderr.txt" "$want_err" || { diff "$want_err" "$dir/stderr.txt"; fail "$label" "message differs"; }
    [ -e "$dir/output.txt" ] && fail "$label" "an output file was left behind"
    local leftovers
    leftovers=$(ls -A "$dir" | grep -v -x -e input.txt -e stdout.txt -e stderr.txt -e status.txt)
    [ -n "$leftovers" ] && fail "$label" "files left behind: $leftovers"
  fi
  cmp -s "$dir/input.txt" "$input" || fail "$label" "the input was changed"
  return 0
}

if [ "$windows" -eq 0 ]; then
  run_case lf "$case/input.txt" "$case/expected.txt" "$case/expected.err"
else
  for f in expected.txt expected.err; do
    [ -f "$case/$f" ] && to_crlf "$case/$f" "$work/$f"
  done
  to_crlf "$case/input.txt" "$work/input-crlf.txt"
  run_case "LF input" "$case/input.txt" "$work/expected.txt" "$work/expected.err"
  run_case "CRLF input" "$work/input-crlf.txt" "$work/expected.txt" "$work/expected.err"
fi
echo "ok $name"
