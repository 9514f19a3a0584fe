#!/usr/bin/env python3
"""Mutation testing: does the test suite notice when the code is wrong?

Makes one small, realistic fault at a time in the given source files (a
comparison flipped or made strict, && and || swapped, a condition negated,
an error return ignored, a call made for its effect removed, a constant
changed, a branch's body dropped, true and false swapped), rebuilds, runs
the tests, and puts the file back, whatever happens. A mutant the tests
fail on (or hang on, past the time limit) is killed; one they pass is a
survivor, printed as `file:line: what changed`, unless
tests/mutation/equivalent.txt says why no input can tell it apart.

    tests/mutation/mutate.py [--files F ...] [--seed N] [--limit N]

With no --files, every .cpp and .h under src/. The order of the mutants is
fixed by the seed (and each one's text, so an edit elsewhere does not
reorder the rest), so --limit N takes the same N each time; results are
kept in the build folder (or --state DIR: tests/mutation/record keeps
them in the project, so a long run goes on on another machine) and a run
that stops (Ctrl-C, a crash) resumes where it was; --again tests the survivors again, once tests were added,
and --kills-again the kills.
A mutated file is never left behind: it is restored on every way out, and
a run killed outright is repaired by the next one (or by --restore) from
the copy it kept. --workers N tests N mutants at once, each in a copy of
the tree under build/mutants/trees, so the tree itself is not touched.
Each tree's commands have a temporary folder (TMPDIR) of their own,
emptied after every mutant: what a test killed by one leaves goes too.

The tests that run the mutated line (a map gcov makes once for the
sources, tests/mutation/coverage.py) are tried first, the quickest first:
most mutants fall to one of them in seconds. A mutant they all pass, or
one on a line no test runs, is then tried on the rest of the suite: every
other test but the slow GoogleTest ones, which run in one process that
starts no program and ends normally, so that the map is complete for them
and they cannot reach the line (the command-line tests stop some runs of
natjoin with a signal, whose counters are lost: they always run).

A test that fails on a mutant is run again, and then the whole suite: a
failure that does not come back (a test of timing on a loaded machine) is
not counted as a kill. A survivor of code that Windows runs too is tested
under Wine as well, where the cross build and Wine are there.

By default it builds build/mutants (a release build without -Werror, so a
warning is not a kill) and runs its ctest with --stop-on-failure; --build
and --test take other commands (run from --root), for the runner's own test.
"""
import argparse
import fcntl
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import coverage

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FLOORS = ("platform", "model", "textio", "tables", "eval")


# ---------------------------------------------------------------- the operators

def code_spans(line):
    """The parts of `line` that are code: not inside a string or character
    literal, and before a // comment. A list of (start, end)."""
    spans = []
    start = 0
    i = 0
    while i < len(line):
        c = line[i]
        if line.startswith("//", i):
            break
        if c in "\"'":
            spans.append((start, i))
            quote = c
            i += 1
            while i < len(line) and line[i] != quote:
                i += 2 if line[i] == "\\" else 1
            i += 1
            start = i
            continue
        i += 1
    spans.append((start, min(i, len(line))))
    return [(a, b) for a, b in spans if b > a]


def in_code(spans, a, b):
    return any(s <= a and b <= e for s, e in spans)


def matching_paren(line, open_at):
    depth = 0
    for i in range(open_at, len(line)):
        if line[i] == "(":
            depth += 1
        elif line[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


COMPARISONS = {"<=": "<", "<": "<=", ">=": ">", ">": ">=", "==": "!=", "!=": "=="}
CALL_STATEMENT = re.compile(r"^\s*(?:[A-Za-z_]\w*(?:::|\.|->))*[A-Za-z_]\w*\s*\(.*\)\s*;\s*$")
DECLARATION = re.compile(r"^\s*(?:const\s+)?[A-Za-z_][\w:<>,\s\*&]*\s+[A-Za-z_]\w*\s*\(")


def mutations(line):
    """Every mutant of one line: (new line, what changed)."""
    stripped = line.strip()
    if not stripped or stripped.startswith(("#", "//", "/*", "*", "static_assert", "case ", "template")):
        return []
    spans = code_spans(line)
    out = []

    def replace(a, b, text, what):
        if in_code(spans, a, b):
            out.append((line[:a] + text + line[b:], what))

    # A comparison flipped or made strict (binary, spaced as the code is).
    for m in re.finditer(r" (<=|>=|==|!=|<|>) ", line):
        op = m.group(1)
        replace(m.start(1), m.end(1), COMPARISONS[op], f"'{op}' made '{COMPARISONS[op]}'")
    # && and || swapped.
    for m in re.finditer(r" (&&|\|\|) ", line):
        other = "||" if m.group(1) == "&&" else "&&"
        replace(m.start(1), m.end(1), other, f"'{m.group(1)}' made '{other}'")
    # A condition negated, an error return ignored, a branch dropped.
    for m in re.finditer(r"\bif \(", line):
        open_at = m.end() - 1
        close = matching_paren(line, open_at)
        if close < 0 or not in_code(spans, m.start(), close + 1):
            continue
        condition = line[open_at + 1:close]
        if ";" in condition:
            continue
        if re.match(r"(const |auto |int |bool |std::)", condition):
            if "=" in condition:
                out.append((line[:close] + "; false" + line[close:], "the error this returns ignored"))
            continue
        out.append((line[:open_at + 1] + "!(" + condition + ")" + line[close:], "the condition negated"))
        if line[close + 1:].strip() not in ("{", ""):
            out.append((line[:open_at + 1] + "false" + line[close:], "the branch's body dropped"))
    # A call made for its effect removed.
    if CALL_STATEMENT.match(line) and not stripped.startswith(("return", "throw", "delete")) and \
            not DECLARATION.match(line) and "=" not in stripped.split("(", 1)[0]:
        indent = line[:len(line) - len(line.lstrip())]
        out.append((indent + ";\n" if line.endswith("\n") else indent + ";", "the call removed"))
    # true and false swapped in a return.
    for word, other in (("true", "false"), ("false", "true")):
        for m in re.finditer(r"\breturn " + word + r"\b", line):
            replace(m.start() + 7, m.end(), other, f"returns {other}")
    # A constant changed.
    for m in re.finditer(r"(?<![\w.])(\d+)(?![\w.'])", line):
        value = int(m.group(1))
        new = "0" if value == 1 else str(value + 1)
        replace(m.start(1), m.end(1), new, f"{value} made {new}")
    return out


def windows_only(path):
    """Whether `path` is built only for Windows."""
    return path.startswith("src/platform/windows/") or path == "src/platform/windows_api.h"


def posix_only(path):
    """Whether `path` is built only for Linux and other POSIX systems."""
    return path.startswith("src/platform/posix/")


def wine_available():
    """Whether the Windows build and its tests under Wine can run here."""
    return shutil.which("x86_64-w64-mingw32-g++-posix") is not None and os.access("/usr/lib/wine/wine64", os.X_OK)


class Mutant:
    def __init__(self, path, number, original, mutated, what, occurrence=0):
        self.path = path          # relative to the root
        self.line = number        # from 1
        self.original = original
        self.mutated = mutated
        self.what = what
        self.occurrence = occurrence  # lines of the same text before it in the file

    def key(self):
        """Names the mutant by its file and its line's text (not its number,
        which moves as the file changes), and, for a line whose text comes
        again, which of them it is."""
        text = f"{self.path}\0{self.original.strip()}\0{self.mutated.strip()}\0{self.what}"
        if self.occurrence:
            text += f"\0{self.occurrence}"
        return hashlib.sha1(text.encode()).hexdigest()[:16]

    def floor(self):
        parts = self.path.split("/")
        if len(parts) > 2 and parts[0] == "src" and parts[1] in FLOORS:
            return parts[1]
        return "main" if self.path == "src/main.cpp" else "other"

    def place(self):
        """For a line whose text comes again in its file, which time it
        is (` @2` for the second); nothing for the first."""
        return f" @{self.occurrence + 1}" if self.occurrence else ""

    def shown(self):
        return f"{self.path}:{self.line}: {self.what}: {self.original.strip()}  =>  {self.mutated.strip()}{self.place()}"


def all_mutants(root, files):
    mutants = []
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="surrogateescape") as f:
            lines = f.readlines()
        seen = {}  # how often each line's text came before in the file
        for number, line in enumerate(lines, 1):
            occurrence = seen.get(line.strip(), 0)
            seen[line.strip()] = occurrence + 1
            for mutated, what in mutations(line):
                mutants.append(Mutant(path, number, line, mutated, what, occurrence))
    return mutants


# ---------------------------------------------------------- restoring safely

class Guard:
    """Keeps a copy of the file being mutated beside the results, so that a
    run killed outright can be repaired by the next one."""

    def __init__(self, state_dir, root):
        self.record = os.path.join(state_dir, "mutating.json")
        self.copy = os.path.join(state_dir, "mutating.orig")
        self.root = root

    def repair(self):
        if not os.path.exists(self.record):
            return None
        with open(self.record) as f:
            path = json.load(f)["path"]
        shutil.copyfile(self.copy, os.path.join(self.root, path))
        os.remove(self.record)
        os.remove(self.copy)
        return path

    def mutate(self, path, lines, number, mutated):
        target = os.path.join(self.root, path)
        shutil.copyfile(target, self.copy)
        with open(self.record, "w") as f:
            json.dump({"path": path}, f)
        changed = list(lines)
        changed[number - 1] = mutated
        with open(target, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.writelines(changed)

    def restore(self):
        self.repair()


RUNNING = set()              # the process groups of the commands running now
RUNNING_LOCK = threading.Lock()


STOPPING = threading.Event()  # set on an interruption: no command starts any more


def kill_group(pid):
    """Kills the process group `pid`, which may have ended already (every
    process of it gone, as when an interruption killed it first)."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def scratch_of(tree):
    """The temporary folder (TMPDIR) of the commands run in `tree`: emptied
    after each mutant, so what a test killed or broken by one leaves there
    (an output of gigabytes, say) goes with it."""
    return os.path.join(tree, "build", "mutants", "tmp")


# The devices a mutant run as root may change for every command after it
# (a mutated output route has made /dev/null's mode a new file's, and the
# tests run as another user then failed on it), with their modes and
# numbers: one replaced by a file or a link is made again.
GUARDED_DEVICES = {"/dev/null": (0o666, 1, 3), "/dev/zero": (0o666, 1, 5), "/dev/full": (0o666, 1, 7)}
DEVICES_PUT_BACK = [0]  # how often one was found changed and put back


def guard_devices():
    """Puts back every guarded device that has changed: its mode, or the
    device itself where something else took its name."""
    for path, (mode, major, minor) in GUARDED_DEVICES.items():
        try:
            info = os.lstat(path)
            if stat.S_ISCHR(info.st_mode) and info.st_rdev == os.makedev(major, minor):
                if stat.S_IMODE(info.st_mode) == mode:
                    continue
                os.chmod(path, mode)
            else:
                # Made beside it and renamed over it: the name is never missing.
                fresh = path + ".natjoin-mutants"
                if os.path.lexists(fresh):
                    os.remove(fresh)
                os.mknod(fresh, stat.S_IFCHR | mode, os.makedev(major, minor))
                os.chmod(fresh, mode)
                os.replace(fresh, path)
        except OSError:
            continue
        with RUNNING_LOCK:
            DEVICES_PUT_BACK[0] += 1
        print(f"{path} was changed: put back", flush=True)


def run(command, cwd, timeout, again=True):
    """Runs a shell command; returns 'ok', 'failed' or 'timed out' ('failed'
    at once once the run is being stopped). One that fails while a guarded
    device was changed (by it or by another) runs once more after the
    device is put back."""
    put_back = DEVICES_PUT_BACK[0]
    outcome = run_once(command, cwd, timeout)
    guard_devices()
    if outcome != "ok" and again and DEVICES_PUT_BACK[0] != put_back and not STOPPING.is_set():
        return run(command, cwd, timeout, again=False)
    return outcome


def run_once(command, cwd, timeout):
    scratch = scratch_of(cwd)
    os.makedirs(scratch, exist_ok=True)
    os.chmod(scratch, 0o1777)  # as /tmp is: the tests run some programs as another user
    with RUNNING_LOCK:
        if STOPPING.is_set():
            return "failed"
        # A mutant may make a test take memory without end: it, not whatever
        # else runs on the machine, is then the one the system kills first.
        process = subprocess.Popen("echo 1000 >/proc/self/oom_score_adj 2>/dev/null; " + command,
                                   shell=True, cwd=cwd, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True,
                                   env=dict(os.environ, TMPDIR=scratch))
        RUNNING.add(process.pid)
    try:
        status = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(process.pid)
        process.wait()
        return "timed out"
    except BaseException:
        kill_group(process.pid)
        process.wait()
        raise
    finally:
        with RUNNING_LOCK:
            RUNNING.discard(process.pid)
    return "ok" if status == 0 else "failed"


def stop_all():
    """Kills every command still running and lets no other start (an
    interruption, on the main thread)."""
    with RUNNING_LOCK:
        STOPPING.set()
        for pid in RUNNING:
            kill_group(pid)


def sync_tree(root, tree):
    """Makes `tree` a copy of `root`'s sources (not its build or .git), copying
    only the files that differ, so the tree's build stays incremental. A
    copied file is dated now, not as in `root`: a file older than the object
    a mutant of it left would not be built again."""
    for folder, dirs, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        if relative == ".":
            dirs[:] = [d for d in dirs if d not in ("build", ".git")]
        os.makedirs(os.path.join(tree, relative), exist_ok=True)
        for name in names:
            source = os.path.join(folder, name)
            target = os.path.join(tree, relative, name)
            if os.path.islink(source) or not os.path.isfile(source):
                continue
            try:
                with open(source, "rb") as a, open(target, "rb") as b:
                    if a.read() == b.read():
                        continue
            except FileNotFoundError:
                pass
            shutil.copyfile(source, target)
            shutil.copymode(source, target)


# ------------------------------------------------------------------- the run

def changed_lines(root, since, files):
    """{(path, line)} of the lines of `files` that differ from git revision
    `since` (added or changed)."""
    diff = subprocess.run(["git", "diff", "-U0", since, "--"] + files, cwd=root, capture_output=True, text=True,
                          check=True).stdout
    changed = set()
    path = None
    for line in diff.splitlines():
        if line.startswith("+++ "):
            path = line[6:] if line.startswith("+++ b/") else None
        elif line.startswith("@@") and path:
            added = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
            start, count = int(added.group(1)), int(added.group(2) or 1)
            changed.update((path, n) for n in range(start, start + count))
    return changed


def load_equivalents(path):
    """Lines `file: original => mutated  # why`, as survivors are shown but
    without the line number (which moves as the file changes), each with
    its line number in the list."""
    known = {}
    if os.path.exists(path):
        with open(path) as f:
            for number, line in enumerate(f, 1):
                line = line.split("  # ", 1)[0].strip()
                if line and not line.startswith("#"):
                    known.setdefault(line, number)
    return known


def equivalence_key(mutant):
    """A survivor as shown, without its line number. A line whose text
    comes again in the file keeps which time it is (` @2`), so a reason
    stands for the one place it was given for."""
    return f"{mutant.path}: {mutant.what}: {mutant.original.strip()}  =>  {mutant.mutated.strip()}{mutant.place()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=ROOT, help="the tree the files are in (default: this project)")
    parser.add_argument("--files", nargs="*", help="files to mutate, relative to the root (default: src/)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--limit", type=int, default=0, help="at most this many mutants (0: all)")
    parser.add_argument("--per-floor", type=int, default=0,
                        help="at most this many mutants of each floor, the first the seed's order gives (0: all)")
    parser.add_argument("--build", help="the build command (default: build/mutants, release, no -Werror)")
    parser.add_argument("--test", help="the test command (default: ctest in build/mutants)")
    parser.add_argument("--timeout", type=float, default=0,
                        help="seconds a mutant's tests may take (default: 3 times the clean run, plus 30)")
    parser.add_argument("--file-limit", type=int, default=8192, metavar="MB",
                        help="the largest file a build or test may write (default 8192 MB; the tests' "
                             "largest is a sparse file of 5 GB under Wine): a mutant that writes without "
                             "end is stopped there, not when the disk is full")
    parser.add_argument("--state", help="where results are kept (default: build/mutants/results)")
    parser.add_argument("--equivalent", default=os.path.join(HERE, "equivalent.txt"))
    parser.add_argument("--restore", action="store_true", help="only put back a file a killed run left mutated")
    parser.add_argument("--again", action="store_true",
                        help="test the survivors of the kept results again (after tests were added for them)")
    parser.add_argument("--kills-again", action="store_true",
                        help="test the kills again, as --again the survivors (after a fault in the runner's own "
                             "steps that counted a flaky failure as a kill); each old outcome stays until its new one is in")
    parser.add_argument("--since", metavar="REV",
                        help="only the lines changed since the git revision REV (a change's own mutants)")
    parser.add_argument("--report", action="store_true",
                        help="test nothing: the survivors and the summary of the kept results")
    parser.add_argument("--no-coverage", action="store_true",
                        help="run the whole suite on every mutant, not first the tests that run its line")
    parser.add_argument("--workers", type=int, default=1,
                        help="mutants tested at once, each in a copy of the tree under build/mutants/trees "
                             "(default 1: in the tree itself)")
    args = parser.parse_args()

    # Every command inherits the limit: past it a write fails (SIGXFSZ), so a
    # mutant's test that writes without end fails, instead of filling the
    # disk under the other workers' and the machine's tests.
    limit_bytes = args.file_limit << 20
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))
    root = os.path.abspath(args.root)
    state_dir = os.path.abspath(args.state or os.path.join(root, "build", "mutants", "results"))
    os.makedirs(state_dir, exist_ok=True)
    guard = Guard(state_dir, root)
    repaired = guard.repair()
    if repaired:
        print(f"restored {repaired}, left mutated by a run that was killed")
    if args.restore:
        return 0

    # Interruptions become exceptions, so the file is put back on the way out;
    # once: a second one (`timeout` and a shell may both pass one on) while
    # it stops must not cut that way out short.
    def interrupted(signum, frame):
        ignore_interruptions()
        raise KeyboardInterrupt

    def ignore_interruptions():
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    # The commands run in the tree being mutated (the root, or a copy of it).
    build_dir = os.path.join("build", "mutants")
    build = args.build or (f"cmake -S . -B {build_dir} -DCMAKE_BUILD_TYPE=Release -DNATJOIN_WERROR=OFF "
                           f"-DNATJOIN_BENCH=OFF >/dev/null && cmake --build {build_dir} -j 2")
    # (Not the runner's own test: no mutant of src/ can reach it.)
    test = args.test or f"ctest --test-dir {build_dir} -j 2 --stop-on-failure -E '^mutation_runner$'"
    # The tests that can reach a file: the export's engines test runs only
    # the export's code (and the run's), and is most of the suite's time.
    def test_for(mutant):
        if args.test or any(word in mutant.path for word in ("export", "output_folder", "run.cpp", "main.cpp")):
            return test
        if windows_only(mutant.path):
            return windows_test
        return test.replace("-E '^mutation_runner$'", "-E '^(mutation_runner|export_engines)$'")

    # The Windows side is built only by the cross build and tested only
    # under Wine: its mutants are built and run that way, some outputs
    # compared with the unchanged Linux build's.
    windows_test = f"STOP_ON_FAILURE=1 LINUX_NATJOIN={build_dir}/natjoin bash tests/windows.sh build/windows/natjoin.exe"
    windows_build = ("cmake --preset windows -DNATJOIN_WERROR=OFF >/dev/null && cmake --build --preset windows -j 2 && "
                     "cmake --build --preset windows --target natjoin_test_helper natjoin_windows_tests")

    def build_for(mutant):
        return windows_build if windows_only(mutant.path) and not args.build else build
    files = args.files
    if not files:
        files = sorted(os.path.relpath(os.path.join(d, n), root)
                       for d, _, names in os.walk(os.path.join(root, "src")) for n in names
                       if n.endswith((".cpp", ".h")))
    mutants = all_mutants(root, files)
    if args.since:
        changed = changed_lines(root, args.since, files)
        mutants = [m for m in mutants if (m.path, m.line) in changed]
    # In an order drawn from the seed and each mutant's own text, so that an
    # edit elsewhere leaves the others' order, and a sample's members, as
    # they were (a shuffle of the whole list would draw a new sample).
    mutants.sort(key=lambda m: hashlib.sha1(f"{args.seed}\0{m.key()}".encode()).hexdigest())
    if args.per_floor:
        taken = {}
        sample = []
        for mutant in mutants:
            if taken.get(mutant.floor(), 0) < args.per_floor:
                taken[mutant.floor()] = taken.get(mutant.floor(), 0) + 1
                sample.append(mutant)
        mutants = sample
    if args.limit:
        mutants = mutants[:args.limit]
    results_path = os.path.join(state_dir, f"seed-{args.seed}.json")
    results = {}
    if os.path.exists(results_path):
        with open(results_path) as f:
            results = json.load(f)
    equivalents = load_equivalents(args.equivalent)

    # The kills tested again so far by --kills-again runs that have not yet
    # taken every kill of their files: a run stopped goes on from there.
    retested_path = os.path.join(state_dir, f"seed-{args.seed}.kills-again.json")

    def save_json(path, change):
        """Changes the JSON object in `path` with change(object), under
        the record's lock: another run (the Windows side's, say) may be
        adding to it as well, and neither run's outcomes are lost."""
        with open(results_path + ".lock", "w") as lock_file:
            fcntl.flock(lock_file, fcntl.LOCK_EX)
            kept = {}
            if os.path.exists(path):
                with open(path) as f:
                    kept = json.load(f)
            change(kept)
            if not kept and path == retested_path:
                os.remove(path)
                return
            with open(path + ".new", "w") as f:
                json.dump(kept, f)
            os.replace(path + ".new", path)

    def save_result(key, outcome):
        save_json(results_path, lambda kept: kept.update({key: outcome}))
        if args.kills_again:
            save_json(retested_path, lambda kept: kept.update({key: True}))
    if args.again:
        # Survivors listed as equivalent stay as they are, and so do the
        # results of mutants this run does not take (other files, lines).
        listed = {m.key() for m in mutants if equivalence_key(m) in equivalents}
        taken = {m.key() for m in mutants}
        survivors = {key for key, outcome in results.items()
                     if outcome == "survived" and key not in listed and key in taken}
        results = {key: outcome for key, outcome in results.items() if key not in survivors}

    known = sum(1 for m in mutants if m.key() in results)
    print(f"{len(mutants)} mutants of {len(files)} files (seed {args.seed}); {known} known from before")
    pending = [(n, mutant) for n, mutant in enumerate(mutants, 1) if mutant.key() not in results]
    if args.again:
        # Only the survivors: the mutants never tried are left for a run
        # without --again.
        pending = [(n, mutant) for n, mutant in pending if mutant.key() in survivors]
    elif args.kills_again:
        retested = {}
        if os.path.exists(retested_path):
            with open(retested_path) as f:
                retested = json.load(f)
        pending = [(n, mutant) for n, mutant in enumerate(mutants, 1)
                   if results.get(mutant.key()) == "killed" and mutant.key() not in retested]
    if args.report:
        pending = []
    lock = threading.Lock()
    stop = STOPPING
    # Which tests run each line: a mutant is tried first on those, quickest
    # first, which kills most mutants in seconds; one they all pass is then
    # tried on the whole suite, like a mutant of a line no test runs.
    covered = None
    if not args.test and not args.no_coverage and shutil.which("gcov") and \
            any(not windows_only(m.path) for _, m in pending):
        print("mapping which tests run which lines (once for these sources)", flush=True)
        covered = coverage.load_or_make(root, os.cpu_count() or 2)
    problems = []

    def again_passes(tree, command, limit):
        """Whether a failure of the ctest `command` does not come again (a
        test of timing on a loaded machine): the failed tests, then all of
        them, once more."""
        return run(f"ctest --test-dir {build_dir} --rerun-failed", tree, limit) == "ok" and \
            run(command, tree, limit) == "ok"

    def numbered(tree):
        """The tests of the tree's build by name: their numbers."""
        listing = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"], cwd=tree,
                                 capture_output=True, text=True).stdout
        return {t["name"]: n for n, t in enumerate(json.loads(listing)["tests"], 1)} if listing else {}

    def running_its_line(tree, mutant, numbers, limit):
        """The outcome of the tests that run the mutant's line, quickest
        first ('ok' when there are none)."""
        if covered is None or windows_only(mutant.path):
            return "ok"
        names = covered.tests_running(mutant.path, mutant.line) or []
        left_out = {"mutation_runner"} | ({"export_engines"} if "export_engines" in test_for(mutant) else set())
        chosen = [(numbers[n], covered.seconds(n)) for n in names if n in numbers and n not in left_out]
        quick = [(n, seconds) for n, seconds in chosen if seconds <= 5]
        slow = [(n, seconds) for n, seconds in chosen if seconds > 5]
        for group in (quick, slow):
            if not group:
                continue
            command = f"ctest --test-dir {build_dir} -j 2 --stop-on-failure -I 0,0,0,{','.join(str(n) for n, _ in group)}"
            # A hang is found in a few times the group's own time (taken in
            # the slower counting build), not the whole suite's.
            outcome = run(command, tree, min(limit, 60 + 5 * sum(seconds for _, seconds in group)))
            if outcome == "failed" and again_passes(tree, command, limit):
                outcome = "ok"
            if outcome != "ok":
                return outcome
        return "ok"

    def rest_of_suite(mutant, numbers):
        """The command for the rest of the suite, once the tests that run the
        mutant's line have passed: the other tests, but the slow ones of one
        process each (GoogleTest's, named Suite.Case, which start no program
        and end normally, so their counters in the map are complete): those
        never ran the line and cannot see it. The tests of the command line,
        which start natjoin and stop some of its runs with a signal (whose
        counters are then lost), stay whatever the map says."""
        names = covered.tests_running(mutant.path, mutant.line) if covered is not None and numbers else None
        command = test_for(mutant)
        if names is None or windows_only(mutant.path) or args.test:
            return command
        ran = set(names)
        left_out = {"mutation_runner"} | ({"export_engines"} if "export_engines" in command else set())
        kept = [n for name, n in sorted(numbers.items(), key=lambda item: item[1])
                if name not in left_out and name not in ran and not ("." in name and covered.seconds(name) > 20)]
        if not kept:
            return "true"
        return f"ctest --test-dir {build_dir} -j 2 --stop-on-failure -I 0,0,0,{','.join(str(n) for n in kept)}"

    def failed_tests(tree):
        """The tests the tree's last ctest run failed, by name."""
        try:
            with open(os.path.join(tree, build_dir, "Testing", "Temporary", "LastTestsFailed.log")) as f:
                return [line.strip().split(":", 1)[-1] for line in f if line.strip()]
        except OSError:
            return []

    def tested(tree, mutant, timeout, numbers):
        """Builds and tests one mutant in `tree`: its outcome, and what
        killed it (the tests, or Wine's run), for the log."""
        limit = max(timeout, 900) if windows_only(mutant.path) else timeout
        if run(build_for(mutant), tree, 600) != "ok":
            return "not built", ""
        outcome = running_its_line(tree, mutant, numbers, limit)
        by = "the tests of its line"
        if outcome == "ok":
            rest = rest_of_suite(mutant, numbers)
            by = "the rest of the suite"
            outcome = run(rest, tree, limit)
            if outcome == "failed" and not args.test and not windows_only(mutant.path) and \
                    again_passes(tree, rest, limit):
                outcome = "ok"
            # Under Wine, as on Linux: a failure that does not come again
            # (a case of timing on a loaded machine) is no kill.
            if outcome == "failed" and not args.test and windows_only(mutant.path) and run(rest, tree, limit) == "ok":
                outcome = "ok"
        names = failed_tests(tree) if outcome == "failed" and not windows_only(mutant.path) else []
        if names:
            by += ": " + ", ".join(names[:3])
        # Code Windows runs too may be told apart only there (an error only
        # Windows gives): a survivor of it is tested under Wine as well.
        if outcome == "ok" and not args.test and not windows_only(mutant.path) and not posix_only(mutant.path) \
                and wine_available():
            by = "the run under Wine"
            if run(windows_build, tree, 900) == "ok":
                outcome = run(windows_test, tree, max(timeout, 900))
                # As on Linux, a failure that does not come again (a case
                # of timing under Wine on a loaded machine) is no kill.
                if outcome == "failed" and run(windows_test, tree, max(timeout, 900)) == "ok":
                    outcome = "ok"
        return {"ok": "survived", "failed": "killed", "timed out": "timed out"}[outcome], by

    def worker(tree, guard):
        if run(build, tree, None) != "ok":
            problems.append("the unchanged tree does not build")
            return
        started = time.monotonic()
        if run(test, tree, None) != "ok" and not (not args.test and again_passes(tree, test, None)):
            problems.append("the tests fail on the unchanged tree")
            return
        timeout = args.timeout or 3 * (time.monotonic() - started) + 30
        # The same for the run under Wine, where this run may need it: a
        # failure there on every mutant (a limit the runner set, say) would
        # count each one as killed.
        if not args.test and wine_available() and \
                any(not posix_only(m.path) for _, m in pending) and \
                not (run(windows_build, tree, None) == "ok" and
                     (run(windows_test, tree, None) == "ok" or run(windows_test, tree, None) == "ok")):
            problems.append("the tests under Wine fail on the unchanged tree")
            return
        numbers = numbered(tree) if covered is not None else {}
        while not stop.is_set():
            with lock:
                if not pending or problems:
                    return
                n, mutant = pending.pop(0)
            with open(os.path.join(tree, mutant.path), encoding="utf-8", errors="surrogateescape") as f:
                lines = f.readlines()
            if mutant.line > len(lines) or lines[mutant.line - 1] != mutant.original:
                # The file was edited between the listing and the copy: the
                # next run lists it again.
                print(f"[{n}/{len(mutants)}] skipped, its file changed since the run began: {mutant.shown()}",
                      flush=True)
                continue
            guard.mutate(mutant.path, lines, mutant.line, mutant.mutated)
            began = time.monotonic()
            by = ""
            try:
                outcome, by = tested(tree, mutant, timeout, numbers)
            finally:
                guard.restore()
                shutil.rmtree(scratch_of(tree), ignore_errors=True)
            if stop.is_set():
                return  # its commands were stopped: no outcome
            with lock:
                results[mutant.key()] = outcome
                save_result(mutant.key(), outcome)
                told = f", by {by}" if outcome in ("killed", "timed out") and by else ""
                print(f"[{n}/{len(mutants)}] {outcome}: {mutant.shown()}  ({time.monotonic() - began:.0f} s{told})",
                      flush=True)

    # One worker mutates the tree itself; more each mutate a copy of it,
    # made again from the tree at every run (which also undoes any mutant
    # a killed run left there).
    threads = []
    try:
        if not pending:
            pass  # every result known (or --report): nothing to build
        elif args.workers <= 1:
            worker(root, guard)
        else:
            for k in range(args.workers):
                tree = os.path.join(root, "build", "mutants", "trees", str(k))
                tree_state = os.path.join(tree, "build", "mutants", "guard")
                os.makedirs(tree_state, exist_ok=True)
                tree_guard = Guard(tree_state, tree)
                tree_guard.repair()  # a mutant a killed run left, put back (and so built again)
                sync_tree(root, tree)
                threads.append(threading.Thread(target=worker, args=(tree, tree_guard), daemon=True))
                threads[-1].start()
            while any(thread.is_alive() for thread in threads):
                for thread in threads:
                    thread.join(0.2)
    except KeyboardInterrupt:
        ignore_interruptions()  # a Ctrl-C comes as KeyboardInterrupt itself
        stop_all()
        for thread in threads:
            thread.join()
        guard.restore()
        print("interrupted: the file is restored; run again to go on")
        return 130
    finally:
        if args.workers <= 1 and pending:
            # The tree as it was, built again, so no binary of a mutant is
            # left (after an interruption too).
            STOPPING.clear()
            run(build, root, None)
            if any(windows_only(m.path) for m in mutants) and os.path.isdir(os.path.join(root, "build", "windows")):
                run(windows_build, root, None)
    if problems:
        print(problems[0])
        return 2
    if args.kills_again:
        # Every kill of these mutants tested again: the next run starts over.
        save_json(retested_path, lambda kept: [kept.pop(m.key(), None) for m in mutants])

    # The summary, per floor.
    counts = {}
    survivors = []
    for mutant in mutants:
        outcome = results.get(mutant.key())
        if outcome is None:
            continue
        if outcome == "survived" and equivalence_key(mutant) in equivalents:
            outcome = "equivalent"
        counts.setdefault(mutant.floor(), {}).setdefault(outcome, 0)
        counts[mutant.floor()][outcome] += 1
        if outcome == "survived":
            survivors.append(mutant)
    for mutant in sorted(survivors, key=lambda m: (m.path, m.line)):
        print(f"survived: {mutant.shown()}")
    # Reasons that name no mutant of these files any more (the line was
    # changed or moved to another place of the same text): each is argued
    # again or taken out.
    taken_files = {m.path for m in mutants}
    named = {equivalence_key(m) for m in all_mutants(root, sorted(taken_files))}
    for line, number in sorted(equivalents.items(), key=lambda item: item[1]):
        if line.split(": ", 1)[0] in taken_files and line not in named:
            print(f"{os.path.relpath(args.equivalent)}:{number}: names no mutant of the code as it is: {line}")
    print("| floor | mutants | killed | timed out | survived | equivalent | not built | killed of the others |")
    print("|---|---|---|---|---|---|---|---|")
    total = {}
    for floor in sorted(counts):
        c = counts[floor]
        for k, v in c.items():
            total[k] = total.get(k, 0) + v
        print(summary_row(floor, c))
    print(summary_row("all", total))
    return 0


def summary_row(name, c):
    killed = c.get("killed", 0) + c.get("timed out", 0)
    judged = killed + c.get("survived", 0)
    rate = f"{100 * killed / judged:.1f}%" if judged else "-"
    return (f"| {name} | {sum(c.values())} | {c.get('killed', 0)} | {c.get('timed out', 0)} | {c.get('survived', 0)} | "
            f"{c.get('equivalent', 0)} | {c.get('not built', 0)} | {rate} |")


if __name__ == "__main__":
    sys.exit(main())
