#!/usr/bin/env bash
# Every test that starts a second thread must be among those the
# ThreadSanitizer build runs (the thread test preset's filter, in
# CMakePresets.json). Runs each test of TESTS (a GoogleTest binary) alone
# under strace and fails naming any that starts a thread the filter leaves
# out. usage: thread_coverage.sh TESTS [PRESETS_JSON]
set -u
tests=$(realpath "$1")
presets=${2:-$(dirname "$0")/../CMakePresets.json}
command -v strace >/dev/null || { echo "thread coverage: strace is missing, skipped"; exit 77; }
filter=$(python3 -c 'import json, sys
for p in json.load(open(sys.argv[1]))["testPresets"]:
    if p["name"] == "thread": print(p["filter"]["include"]["name"])' "$presets")
[ -n "$filter" ] || { echo "FAIL no filter in the thread test preset"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
missed=0 threaded=0
while IFS= read -r test; do
  strace -f -e trace=clone,clone3 -o "$work/trace" "$tests" --gtest_filter="$test" >/dev/null 2>&1
  grep -q 'CLONE_THREAD' "$work/trace" || continue
  threaded=$((threaded + 1))
  if ! printf '%s\n' "$test" | grep -qE -- "$filter"; then
    echo "FAIL $test starts a second thread but the ThreadSanitizer build does not run it"
    missed=$((missed + 1))
  fi
done < <("$tests" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
echo "thread coverage: $threaded tests start a second thread, $missed of them left out"
[ "$missed" -eq 0 ]
