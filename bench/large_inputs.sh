#!/usr/bin/env bash
# Runs natjoin on large and odd generated inputs and prints, for each, the
# input size, the wall time, the peak memory and the exit status.
# usage: large_inputs.sh [NATJOIN [CASE...]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/release/natjoin}")
shift || true
cases=("$@")
[ "${#cases[@]}" -gt 0 ] || cases=(long_line long_row_of_commas wide_schema many_tables big_file)
work=$here/../build/large
mkdir -p "$work"
printf '%-20s %10s %10s %10s %12s %6s\n' case input_MB seconds peak_MB output_MB status
for c in "${cases[@]}"; do
  dir=$work/$c
  [ -f "$dir/input.txt" ] || python3 "$here/gen.py" "$c" "$dir"
  read -r secs rss status < <(python3 "$here/measure.py" "$bin" "$dir/input.txt" "$dir/output.txt")
  in_mb=$(( $(stat -c %s "$dir/input.txt") / 1048576 ))
  out_mb=$(( $(stat -c %s "$dir/output.txt" 2>/dev/null || echo 0) / 1048576 ))
  printf '%-20s %10s %10s %10s %12s %6s\n' "$c" "$in_mb" "$secs" "$((rss / 1024))" "$out_mb" "$status"
  rm -f "$dir/output.txt"
done
