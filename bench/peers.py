"""The tools natjoin is compared with, and how each is run and measured on
a generated workload (a directory holding input.txt in natjoin's format and
one CSV file per table). Shared by bench/compare and bench/scale."""
import collections
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NATJOIN = os.path.join(ROOT, "build", "release", "natjoin")
DUCKDB_PACKAGE = "@duckdb/node-api@1.5.6-r.1"
# Pinned exactly (npm -E): newer releases may not install here.
POLARS_PACKAGES = ["nodejs-polars@0.25.2", "nodejs-polars-linux-x64-gnu@0.25.2"]


# One tool's run: wall seconds, peak RSS in MB, result rows, the in-process
# seconds of the statement (DuckDB only, else None) and processor seconds.
Run = collections.namedtuple("Run", "secs rss rows query cpu")


# Every tool runs on the same two processors, as on the project's machine of
# two cores, however many this one has (BENCH_ALL_PROCESSORS=1: on all).
PROCESSORS = sorted(os.sched_getaffinity(0))
if os.environ.get("BENCH_ALL_PROCESSORS") != "1":
    PROCESSORS = PROCESSORS[:2]


def measure(cmd, env=None):
    """Runs cmd; returns (seconds, peak RSS in MB, stdout, processor seconds).
    Every file written before is synced first, so that no run's pending
    writes land in another's time."""
    os.sync()
    out = subprocess.run([sys.executable, os.path.join(HERE, "measure.py")] + cmd,
                         stdout=subprocess.PIPE, env=env, check=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, PROCESSORS)).stdout.split("\n")
    secs, rss, status, cpu = out[-2].split()
    if int(status) != 0:
        raise RuntimeError(f"{cmd[0]} failed with status {status}")
    return float(secs), int(rss) / 1024, "\n".join(out[:-2]), float(cpu)


def count_lines(path):
    return int(subprocess.run(["wc", "-l", path], stdout=subprocess.PIPE, text=True, check=True).stdout.split()[0])


def natjoin_rows(path):
    header = subprocess.run(["grep", "-n", "^result(", path], stdout=subprocess.PIPE, text=True).stdout
    return count_lines(path) - int(header.strip().split("\n")[-1].split(":")[0])


class Natjoin:
    name = "natjoin"

    def run(self, d, tables, kind, keep=False):
        """keep: leave the output file (natjoin.out in d) in place."""
        out = os.path.join(d, "natjoin.out")
        secs, rss, _, cpu = measure([NATJOIN, os.path.join(d, "input.txt"), out])
        rows = natjoin_rows(out)
        if not keep:
            os.remove(out)
        return Run(secs, rss, rows, None, cpu)


class Sqlite:
    name = "sqlite3"

    def available(self):
        return shutil.which("sqlite3") is not None

    def run(self, d, tables, kind, keep=False):
        out = os.path.join(d, "sqlite.csv")
        op = " NATURAL JOIN " if kind == "natural" else " CROSS JOIN "
        script = "".join(f".import --csv {os.path.join(d, t + '.csv')} {t}\n" for t in tables)
        script += f".headers on\n.mode csv\n.output {out}\nSELECT * FROM {op.join(tables)};\n"
        path = os.path.join(d, "sqlite.sql")
        with open(path, "w") as f:
            f.write(script)
        secs, rss, _, cpu = measure(["sqlite3", ":memory:", f".read {path}"])
        rows = count_lines(out) - 1
        os.remove(out)
        return Run(secs, rss, rows, None, cpu)


class Duckdb:
    name = "duckdb"

    def available(self):
        return npm_install(os.path.join("@duckdb", "node-api"), [DUCKDB_PACKAGE])

    def run(self, d, tables, kind, keep=False):
        out = os.path.join(d, "duckdb.csv")
        env = dict(os.environ, JOIN_KIND=kind)
        secs, rss, stdout, cpu = measure(["node", os.path.join(HERE, "duckdb_join.mjs"), out] +
                                    [os.path.join(d, t + ".csv") for t in tables], env=env)
        rows = count_lines(out) - 1
        os.remove(out)
        return Run(secs, rss, rows, float(stdout.strip().split("\n")[-1]), cpu)


def npm_install(module, packages):
    """Whether node has `module` in bench/, installing `packages` if not."""
    if not shutil.which("node"):
        return False
    if not os.path.isdir(os.path.join(HERE, "node_modules", module)):
        print(f"installing {' '.join(packages)} into bench/ ...", file=sys.stderr)
        r = subprocess.run(["npm", "install", "--prefix", HERE, "--no-audit", "--no-fund", "-E"] + packages,
                           stdout=subprocess.DEVNULL)
        if r.returncode != 0:
            return False
    return True


class Polars:
    """Polars, lazily from the CSV files to a CSV file, on all cores; either
    every column read as text or the types Polars infers."""

    def __init__(self, typing):
        self.typing = typing
        self.name = f"polars-{typing}"

    def available(self):
        return npm_install("nodejs-polars", POLARS_PACKAGES)

    def run(self, d, tables, kind, keep=False):
        out = os.path.join(d, "polars.csv")
        env = dict(os.environ, POLARS_TYPES=self.typing)
        secs, rss, stdout, cpu = measure(["node", os.path.join(HERE, "polars_join.mjs"), out] +
                                         [os.path.join(d, t + ".csv") for t in tables], env=env)
        rows = count_lines(out) - 1
        os.remove(out)
        return Run(secs, rss, rows, float(stdout.strip().split("\n")[-1]), cpu)


def version(cmd):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              cwd=HERE).stdout.strip().split("\n")[0]
    except OSError:
        return "not available"


def header_lines(tools, runs):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    names = {t.name for t in tools}
    duck = "not available"
    if "duckdb" in names:
        duck = version(["node", "-e", "import('@duckdb/node-api').then(m => console.log(m.version()))"])
    polars = "not available"
    if any(n.startswith("polars") for n in names):
        polars = version(["node", "-e", "console.log(require('nodejs-polars/package.json').version)"])
    return [f"- date: {subprocess.run(['date', '-u', '+%Y-%m-%d %H:%M UTC'], stdout=subprocess.PIPE, text=True).stdout.strip()}",
            f"- machine: {os.cpu_count()} cores, {cpu}",
            f"- natjoin: {version([NATJOIN, '--version'])}",
            f"- sqlite3: {version(['sqlite3', '--version']) if 'sqlite3' in names else 'not available'}",
            f"- DuckDB (@duckdb/node-api): {duck}",
            f"- Polars (nodejs-polars, lazy scanCSV, join, sinkCSV): {polars}",
            f"- runs: {runs} after a warm-up, median wall time; peak memory is the largest of the runs"]


