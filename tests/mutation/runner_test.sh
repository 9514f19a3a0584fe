#!/usr/bin/env bash
# The mutation runner's own test, on a toy program whose surviving mutants
# are known: what it finds, that it resumes, and that it never leaves a
# mutated file behind, whether it ends, is interrupted or is killed.
# usage: runner_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
runner=$here/mutate.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$here/toy/toy.cpp" "$here/toy/check.sh" .
cp toy.cpp original.cpp
failures=0 passed=0
expect() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL $name"; failures=$((failures + 1)); fi
}
mutate() { python3 "$runner" --root . --files toy.cpp --build "g++ -O0 -o toy toy.cpp" "$@"; }

# Two mutants: one killed, the file as it was after each.
mutate --test "sh check.sh" --state two --seed 1 --limit 2 >out.txt
expect smoke.two_killed test "$(grep -c '^\[[12]/2\] killed' out.txt)" -eq 2
expect smoke.restored cmp -s toy.cpp original.cpp
# --again tests survivors only (there are none): the mutants never tried
# are left for a run without it.
mutate --test "sh check.sh" --state two --seed 1 --again >out.txt
expect again_survivors_only.none_tried test "$(grep -c '^\[[0-9]*/25\] ' out.txt)" -eq 0
expect again_survivors_only.two_known grep -q '^| all | 2 | 2 | 0 | 0 | 0 | 0 | 100.0% |$' out.txt

# All of them: the survivors the toy's tests let through, and a summary.
printf '%s\n' "toy.cpp: 0 made 1: return 0;  =>  return 1;  # check.sh reads what it prints, not its status" >equivalent.txt
mutate --test "sh check.sh" --state all --equivalent equivalent.txt >out.txt
expect all.survivors test "$(grep -c '^survived: ' out.txt)" -eq 6
expect all.known_survivor grep -q "^survived: toy.cpp:8: 400 made 401: " out.txt
expect all.summary grep -q '^| all | 25 | 18 | 0 | 6 | 1 | 0 | 75.0% |$' out.txt
expect all.restored cmp -s toy.cpp original.cpp
# Two workers, each in a copy of the tree: the same outcomes, and the
# tree itself never mutated.
mutate --test "sh check.sh" --state workers --equivalent equivalent.txt --workers 2 >out.txt
expect workers.summary grep -q '^| all | 25 | 18 | 0 | 6 | 1 | 0 | 75.0% |$' out.txt
expect workers.each_once test "$(grep -c '^\[[0-9]*/25\] ' out.txt)" -eq 25
expect workers.restored cmp -s toy.cpp original.cpp
# The same seed, the same order: a second run finds every result kept.
mutate --test "sh check.sh" --state all --equivalent equivalent.txt >again.txt
expect resume.known grep -q "; 25 known from before" again.txt
expect resume.same_summary grep -q '^| all | 25 | 18 | 0 | 6 | 1 | 0 | 75.0% |$' again.txt
# A part tested again (the first three, a survivor among them) leaves the
# other results as they were.
mutate --test "sh check.sh" --state workers --equivalent equivalent.txt --again --limit 3 >out.txt
mutate --test "sh check.sh" --state workers --equivalent equivalent.txt --report >out.txt
expect again_part.others_kept grep -q '^| all | 25 | 18 | 0 | 6 | 1 | 0 | 75.0% |$' out.txt
# The survivors tested again, once the tests see 2000 too: all killed.
printf '%s\n' '[ "$(./toy 2000)" = 1 ]' >>check.sh
mutate --test "sh check.sh" --state all --equivalent equivalent.txt --again >again.txt
expect again.killed grep -q '^| all | 25 | 22 | 0 | 2 | 1 | 0 | 91.7% |$' again.txt
# The kills tested again, with the tests as they were: the four the new
# line made survive again, and the others are killed still.
sed -i '$d' check.sh
mutate --test "sh check.sh" --state all --equivalent equivalent.txt --kills-again >again.txt
expect kills_again.tested test "$(grep -c '^\[[0-9]*/25\] ' again.txt)" -eq 22
expect kills_again.survive grep -q '^| all | 25 | 18 | 0 | 6 | 1 | 0 | 75.0% |$' again.txt
# Stopped after three of them, it goes on with the others, once each.
cp -r all stopped
echo 0 >count.txt
python3 "$runner" --root . --files toy.cpp --build "g++ -O0 -o toy toy.cpp" --state stopped --kills-again \
  --test "n=\$(cat '$work/count.txt'); echo \$((n + 1)) >'$work/count.txt'; [ \$n -lt 3 ] || kill -TERM \$(cat '$work/runner.pid'); sh check.sh" \
  >out.txt 2>&1 &
echo $! >runner.pid
wait "$(cat runner.pid)"
mutate --test "sh check.sh" --state stopped --kills-again >again.txt
expect kills_again_resumed.rest test "$(grep -c '^\[[0-9]*/25\] ' out.txt again.txt | awk -F: '{s += $2} END {print s}')" -eq 18
expect kills_again_resumed.round_over test ! -e stopped/seed-1.kills-again.json
# A record another run adds to meanwhile (the Windows side's, in a second
# tree; here the tests themselves add an outcome as they run): each outcome
# is added to what is on disk then, so neither run's are lost.
cat >other_run.py <<'PY'
import json, os, sys
p = sys.argv[1]
d = json.load(open(p)) if os.path.exists(p) else {}
d["other.cpp:1:x"] = "killed"
json.dump(d, open(p, "w"))
PY
mutate --test "python3 '$work/other_run.py' '$work/shared/seed-1.json'; sh check.sh" --state shared --seed 1 --limit 2 >out.txt
expect shared_record.both_kept python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(not (len(d) == 3 and d["other.cpp:1:x"] == "killed"))' \
  shared/seed-1.json
# A hang is a kill, after the time limit.
mutate --test "cmp -s toy.cpp original.cpp || sleep 60.5; sh check.sh" --state hang --limit 1 --timeout 1 >out.txt
expect hang.timed_out grep -q '^\[1/1\] timed out' out.txt
expect hang.restored cmp -s toy.cpp original.cpp
# A test that writes without end is stopped at the file limit: a kill.
mutate --test "cmp -s toy.cpp original.cpp || head -c 3000000 /dev/zero >big.bin" --state big \
  --limit 1 --file-limit 1 >out.txt
expect file_limit.killed grep -q '^\[1/1\] killed' out.txt
expect file_limit.stopped test "$(stat -c %s big.bin)" -le 1048576
rm -f big.bin
# What a mutant's tests leave in the temporary folder (a test killed
# before it cleans up) goes with the mutant, and none of it where TMPDIR
# pointed before.
mkdir outer
TMPDIR=$work/outer mutate --test "echo \"\$TMPDIR\" >>'$work/tmpdirs.txt'; touch \"\$TMPDIR/left.\$\$\"; sh check.sh" \
  --state scratch --seed 1 --limit 2 >out.txt
expect scratch.own_folder test "$(sort -u tmpdirs.txt)" = "$work/build/mutants/tmp"
expect scratch.emptied test -z "$(find outer build/mutants/tmp -name 'left.*' 2>/dev/null)"

# A line whose text comes again in the file: a reason given for one place
# stands for that place alone (the second is `@2`), and a reason that
# names no mutant any more is shown.
cat >twice.cpp <<'CPP'
#include <cstdio>
#include <cstdlib>
int small(int x) {
  if (x > 9) return 1;
  return 0;
}
int large(int x) {
  if (x > 9) return 1;
  return 0;
}
int main(int, char** argv) { std::printf("%d %d\n", small(std::atoi(argv[1])), large(std::atoi(argv[1]) + 100)); }
CPP
twice() { python3 "$runner" --root . --files twice.cpp --build "g++ -O0 -o twice twice.cpp" \
  --test '[ "$(./twice 9)" = "0 1" ] && [ "$(./twice 10)" = "1 1" ]' --state repeated --equivalent twice.txt "$@"; }
printf '%s\n' "twice.cpp: '>' made '>=': if (x > 9) return 1;  =>  if (x >= 9) return 1;  # not for the second" \
  "twice.cpp: 9 made 10: if (x > 99) return 1;  =>  if (x > 100) return 1;  # a line no longer there" >twice.txt
twice >out.txt
expect repeated_line.second_shown grep -q "^survived: twice.cpp:8: '>' made '>=': if (x > 9) return 1;  =>  if (x >= 9) return 1; @2$" out.txt
expect repeated_line.stale_shown grep -q "^twice.txt:2: names no mutant of the code as it is: " out.txt
printf '%s\n' "twice.cpp: '>' made '>=': if (x > 9) return 1;  =>  if (x >= 9) return 1; @2  # large() is given only numbers over 100" >>twice.txt
twice --report >out.txt
expect repeated_line.second_listed test -z "$(grep "^survived: twice.cpp:8: '>' made '>='" out.txt)"

# A run whose mutants' tests hang, started in the background and stopped
# by SIGNAL once a file is mutated: slow_run STATE SIGNAL; its status in
# $stopped_status.
slow_run() {
  python3 "$runner" --root . --files toy.cpp --build "g++ -O0 -o toy toy.cpp" \
    --test "cmp -s toy.cpp original.cpp || sleep 60.5" --state "$1" >out.txt 2>&1 &
  local pid=$!
  for _ in $(seq 1 1200); do [ -e "$1/mutating.json" ] && break; sleep 0.05; done
  sleep 0.3
  kill -"$2" "$pid"
  wait "$pid" 2>/dev/null
  stopped_status=$?
}
# Interrupted while a mutant's tests run: the file is put back.
slow_run stop TERM
expect interrupted.status test "$stopped_status" -eq 130
[ "$stopped_status" -eq 130 ] || { echo "interrupted with status $stopped_status:"; tail -n 20 out.txt; }
expect interrupted.restored cmp -s toy.cpp original.cpp
# Interrupted with two workers: every command stopped, none started after.
python3 "$runner" --root . --files toy.cpp --build "g++ -O0 -o toy toy.cpp" --workers 2 \
  --test "cmp -s toy.cpp original.cpp || sleep 60.5" --state workers_stop >out.txt 2>&1 &
pid=$!
for _ in $(seq 1 1200); do
  ls build/mutants/trees/*/build/mutants/guard/mutating.json >/dev/null 2>&1 && break
  sleep 0.05
done
sleep 0.3
kill -TERM "$pid"
wait "$pid" 2>/dev/null
expect workers_interrupted.status test $? -eq 130
# (A killed process takes a moment to go on a loaded machine; the odd
# length tells the test's own sleeps from any other process's.)
for _ in $(seq 1 100); do pgrep -f 'sleep 60.5' >/dev/null || break; sleep 0.05; done
expect workers_interrupted.nothing_left test -z "$(pgrep -f 'sleep 60.5')"
expect workers_interrupted.restored cmp -s toy.cpp original.cpp
# Killed outright: the next run (or --restore) puts it back.
slow_run kill KILL
pkill -f "sleep 60.5" 2>/dev/null
expect killed.left_mutated test -e kill/mutating.json
mutate --state kill --restore >out.txt
expect killed.restored cmp -s toy.cpp original.cpp
expect killed.said_so grep -q "^restored toy.cpp" out.txt

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
