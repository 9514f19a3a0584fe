#!/usr/bin/env python3
"""natjoin --export, held against the engines it exports for.

For every input that succeeds (the golden ones, then random databases built
to hit what a hand-written NATURAL JOIN gets wrong: columns sharing a name
but not a type word, keys differing only in case, empty values, short rows,
keys declared twice, a table named twice, quotes and carriage returns in
values, tables without rows, steps sharing nothing), natjoin writes OUTPUT
and exports the database; sqlite3, DuckDB and PostgreSQL each run their
script, and what each prints must be natjoin's result block, row for row, in
order. For an input natjoin refuses, the export must fail with the same
message and leave no folder.

usage: engines.py NATJOIN GOLDEN_DIR [--random N] [--seed S]
Engines that are not installed are skipped, and said so (status 77 when
none can run); with NATJOIN_REQUIRE_ENGINES=1 a missing one is a failure.
DuckDB is its node package, installed (pinned) into ENGINES_DIR on first use.
"""
import argparse
import glob
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

DUCKDB_PACKAGE = "@duckdb/node-api@1.5.6-r.1"
HERE = os.path.dirname(os.path.abspath(__file__))


def fail(message):
    print("FAIL " + message)
    sys.exit(1)


# --- what natjoin says --------------------------------------------------

def result_block(output):
    """The result block of a natjoin OUTPUT: its lines from the last header
    that starts with 'result(' (the random inputs name no table so)."""
    lines = output.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    start = max(i for i, line in enumerate(lines) if line.startswith(b"result("))
    return lines[start:]


def from_engine_csv(printed):
    """An engine's CSV as natjoin would write it: the header's keys in
    'result(...)', each row's present values joined by ','. Every value is
    quoted; an empty field is a missing cell."""
    rows = []
    i, n = 0, len(printed)
    while i < n:
        fields = []
        while True:
            if i < n and printed[i:i + 1] == b'"':
                j = i + 1
                value = bytearray()
                while True:
                    if printed[j:j + 1] == b'"':
                        if printed[j + 1:j + 2] == b'"':
                            value += b'"'
                            j += 2
                            continue
                        break
                    value += printed[j:j + 1]
                    j += 1
                fields.append(bytes(value))
                i = j + 1
            else:
                fields.append(None)
            if i < n and printed[i:i + 1] == b",":
                i += 1
                continue
            if printed[i:i + 1] != b"\n":
                raise ValueError("unexpected byte at %d in %r" % (i, printed[max(0, i - 20):i + 20]))
            i += 1
            break
        rows.append(fields)
    if not rows:
        raise ValueError("no header row")
    header = b"result(" + b", ".join(rows[0]) + b")"
    return [header] + [b",".join(f for f in row if f is not None) for row in rows[1:]]


# --- the engines ---------------------------------------------------------

class Sqlite:
    name = "sqlite3"

    def available(self):
        return shutil.which("sqlite3") is not None

    def run(self, folder):
        with open(os.path.join(folder, "sqlite3.sql"), "rb") as script:
            return subprocess.run(["sqlite3"], stdin=script, cwd=folder, capture_output=True)


class Postgres:
    name = "postgresql"

    def __init__(self, scratch):
        self.scratch = scratch
        self.bin = None
        self.started = False

    def available(self):
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not found or shutil.which("psql") is None:
            return False
        self.bin = os.path.dirname(found[-1])
        return True

    def _as_owner(self, command):
        # The server refuses to run as root: as root, it runs as nobody.
        if os.geteuid() == 0:
            return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + command
        return command

    def start(self):
        self.home = os.path.join(self.scratch, "pg")
        os.mkdir(self.home)
        if os.geteuid() == 0:
            os.chmod(self.scratch, 0o755)
            shutil.chown(self.home, "nobody", "nogroup")
        data = os.path.join(self.home, "data")
        subprocess.run(self._as_owner([os.path.join(self.bin, "initdb"), "-D", data, "-U", "natjoin", "-E", "UTF8",
                                       "--locale=C", "-A", "trust"]), check=True, stdout=subprocess.DEVNULL)
        subprocess.run(self._as_owner([os.path.join(self.bin, "pg_ctl"), "-D", data, "-l", os.path.join(self.home, "log"),
                                       "-w", "-o", "-k %s -c listen_addresses=" % self.home, "start"]),
                       check=True, stdout=subprocess.DEVNULL)
        self.started = True

    def stop(self):
        if self.started:
            subprocess.run(self._as_owner([os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.home, "data"),
                                           "-m", "fast", "stop"]), stdout=subprocess.DEVNULL)

    def run(self, folder):
        return subprocess.run(["psql", "-X", "-h", self.home, "-U", "natjoin", "-d", "postgres", "-f", "postgres.sql"],
                              cwd=folder, capture_output=True)


class Duckdb:
    """Runs duckdb.sql through the node package, many folders a process (a
    process each would take most of the test's time). The script's
    '/dev/stdout' becomes a file in the folder; the rest runs as written."""
    name = "duckdb"

    def __init__(self, engines_dir):
        self.dir = engines_dir

    def available(self):
        if shutil.which("node") is None:
            return False
        if not os.path.isdir(os.path.join(self.dir, "node_modules", "@duckdb", "node-api")):
            if shutil.which("npm") is None:
                return False
            os.makedirs(self.dir, exist_ok=True)
            r = subprocess.run(["npm", "install", "--prefix", self.dir, "--no-audit", "--no-fund", "--save-exact",
                                DUCKDB_PACKAGE], stdout=subprocess.DEVNULL)
            if r.returncode != 0:
                return False
        return True

    def run_all(self, folders):
        runner = os.path.join(HERE, "duckdb_runner.mjs")
        r = subprocess.run(["node", runner] + folders, cwd=self.dir, capture_output=True,
                           env=dict(os.environ, NODE_PATH=os.path.join(self.dir, "node_modules")))
        if r.returncode != 0:
            fail("duckdb runner: " + r.stderr.decode(errors="replace"))
        results = {}
        for folder in folders:
            with open(os.path.join(folder, "duckdb.status")) as f:
                status = json.load(f)
            with open(os.path.join(folder, "duckdb.out"), "rb") as f:
                results[folder] = (status["error"], f.read())
        return results


# --- random databases ----------------------------------------------------

NAMES = ["A", "a", "B", "Emp", "emp", "T x", "t-2", "T\"q"]
KEYS = ["id int", "id text", "ID int", "k text", "K text", "v text", "w int", "x\"q text", "n int"]
VALUES = ["1", "2", "01", "", " 1", "a", "A", "a\"b", "\"", "x\ry", "é", "1 ", "z"]


def random_input(rng):
    count = rng.randint(1, 4)
    names = rng.sample(NAMES, count)
    blocks = []
    for name in names:
        width = rng.randint(1, 3)
        keys = [rng.choice(KEYS) for _ in range(width)]
        if rng.random() < 0.2:
            keys.append(keys[0])  # a key declared twice
        rows = []
        for _ in range(rng.choice([0, 1, 2, 3, 4, 6])):
            n = len(keys) if rng.random() < 0.75 else rng.randint(1, len(keys) + 1)
            values = [rng.choice(VALUES[:4]) if rng.random() < 0.6 else rng.choice(VALUES) for _ in range(n)]
            line = ",".join(values)
            if line == "":
                line = "1"  # an empty line would end the block
            rows.append(line)
        blocks.append("\n".join([name + "(" + ", ".join(keys) + ")"] + rows))
    steps = [rng.choice(names) for _ in range(rng.randint(2, 4) if rng.random() < 0.95 else 1)]
    formula = "Q(" + ",".join(steps) + ")"
    return (formula + "\n\n" + "\n\n".join(blocks) + "\n").encode()


# --- the test ------------------------------------------------------------

# Golden inputs whose query no engine finishes: natjoin stops at the empty
# table, an engine first joins the 30-row table with itself twelve times.
TOO_LARGE_FOR_ENGINES = {"empty_table_ends_a_growing_chain"}


def runs_on(text):
    """The engines that can hold this input's bytes: none takes a zero byte
    in its SQL text or its values; DuckDB and PostgreSQL take UTF-8 only."""
    if b"\0" in text:
        return set()
    try:
        text.decode("utf-8")
    except UnicodeDecodeError:
        return {"sqlite3"}
    return {"sqlite3", "duckdb", "postgresql"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("natjoin")
    parser.add_argument("golden")
    parser.add_argument("--random", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--engines-dir", default=os.environ.get("ENGINES_DIR", os.path.join(tempfile.gettempdir(),
                                                                                             "natjoin-engines")))
    args = parser.parse_args()
    natjoin = os.path.abspath(args.natjoin)
    required = os.environ.get("NATJOIN_REQUIRE_ENGINES") == "1"

    scratch = tempfile.mkdtemp(prefix="natjoin-export-")
    postgres = Postgres(scratch)
    engines = [Sqlite(), postgres, Duckdb(os.path.abspath(args.engines_dir))]
    present = [e for e in engines if e.available()]
    for e in engines:
        if e not in present:
            message = "%s is not installed" % e.name
            if required:
                fail(message)
            print("note: %s: its scripts are not run" % message)
    try:
        if postgres in present:
            postgres.start()
        inputs = []
        for case in sorted(glob.glob(os.path.join(args.golden, "*", "input.txt"))):
            if os.path.basename(os.path.dirname(case)) in TOO_LARGE_FOR_ENGINES:
                continue
            with open(case, "rb") as f:
                inputs.append((os.path.basename(os.path.dirname(case)), f.read()))
        rng = random.Random(args.seed)
        inputs += [("random-%d" % i, random_input(rng)) for i in range(args.random)]

        exported = []  # (label, folder, natjoin's result block)
        for label, text in inputs:
            case = os.path.join(scratch, label)
            os.mkdir(case)
            with open(os.path.join(case, "input.txt"), "wb") as f:
                f.write(text)
            run = subprocess.run([natjoin, "input.txt", "output.txt"], cwd=case, capture_output=True, stdin=subprocess.DEVNULL)
            export = subprocess.run([natjoin, "--export", "out", "input.txt"], cwd=case, capture_output=True,
                                    stdin=subprocess.DEVNULL)
            if run.returncode != 0:
                if export.returncode != run.returncode or export.stderr != run.stderr or os.path.exists(os.path.join(case, "out")):
                    fail("%s: the run said %r (%d), the export %r (%d)" % (label, run.stderr, run.returncode,
                                                                            export.stderr, export.returncode))
                continue
            if export.returncode != 0 or export.stderr or export.stdout:
                fail("%s: the export failed: %r" % (label, export.stderr))
            leftovers = [n for n in os.listdir(case) if n.startswith(".natjoin")]
            if leftovers:
                fail("%s: left %s" % (label, leftovers))
            with open(os.path.join(case, "output.txt"), "rb") as f:
                expected = result_block(f.read())
            exported.append((label, os.path.join(case, "out"), expected, runs_on(text)))

        def check(engine, label, expected, status, printed, error):
            if status != 0:
                fail("%s on %s: status %d: %s" % (engine, label, status, error.decode(errors="replace")))
            try:
                got = from_engine_csv(printed)
            except ValueError as e:
                fail("%s on %s: %s" % (engine, label, e))
            if got != expected:
                fail("%s on %s:\n  natjoin: %r\n  engine:  %r" % (engine, label, expected, got))

        prints = {}
        for engine in present:
            mine = [case for case in exported if engine.name in case[3]]
            if isinstance(engine, Duckdb):
                results = engine.run_all([folder for _, folder, _, _ in mine])
                for label, folder, expected, _ in mine:
                    error, printed = results[folder]
                    check(engine.name, label, expected, 1 if error else 0, printed, (error or "").encode())
                    prints.setdefault(label, []).append(printed)
                continue
            for label, folder, expected, _ in mine:
                r = engine.run(folder)
                check(engine.name, label, expected, r.returncode, r.stdout, r.stderr)
                prints.setdefault(label, []).append(r.stdout)
        for label, printed in prints.items():
            if any(p != printed[0] for p in printed):
                fail("%s: the engines printed different bytes: %r" % (label, printed))
        print("%d inputs exported, %d run on %s" % (len(inputs), len(exported), ", ".join(e.name for e in present) or "no engine"))
        if not present:
            return 77
        return 0
    finally:
        postgres.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
