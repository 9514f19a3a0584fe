"""Which tests run which lines of src/: the mutation runner's map for
choosing the tests worth running on a mutant first.

A build with gcov's counters (build/mutants-coverage, the same options as
the mutants' build, no optimization) runs each ctest test on its own, its
counters written to a folder of its own (GCOV_PREFIX), so that the tests
can run at once; gcov then tells which lines each one ran. The map is
kept beside the build, named by a digest of the program's sources and
build files it was made from, and made again when they change. A change
to the tests alone keeps it: tests are named in it, not numbered, and a
test it does not know of still runs on every mutant the mapped tests let
through (the whole suite runs on those), so adding a test costs no new map.

    map = coverage.load_or_make(root, jobs)
    map.tests_running(path, line)  # the tests that ran it: [] if none did,
                                   # None where gcov knows no code there
"""
import concurrent.futures
import glob
import hashlib
import json
import os
import shutil
import subprocess

BUILD = os.path.join("build", "mutants-coverage")


def digest(root):
    """Of every file of the program's build: its sources, which the map's
    line numbers are of, and the build files."""
    h = hashlib.sha1()
    for top in ("src", "CMakeLists.txt", "CMakePresets.json"):
        start = os.path.join(root, top)
        if not os.path.exists(start):
            continue
        paths = [start] if os.path.isfile(start) else sorted(
            os.path.join(d, n) for d, dirs, names in os.walk(start) for n in names)
        for path in paths:
            h.update(os.path.relpath(path, root).encode() + b"\0")
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


class CoverageMap:
    def __init__(self, lines, tests):
        self.lines = lines    # path -> {line (str): [test numbers]}, every line with code
        self.tests = tests    # test number (str) -> [name, seconds]

    def tests_running(self, path, line):
        """The names of the tests that ran `line` of `path`, quickest first;
        None when gcov knows of no code on that line."""
        ran = self.lines.get(path, {}).get(str(line))
        if ran is None:
            return None
        return [self.tests[n][0] for n in sorted(ran, key=lambda n: self.tests[n][1])]

    def seconds(self, name):
        """How long the test `name` took in the counting build (slower than
        the mutants' own)."""
        if not hasattr(self, "_by_name"):
            self._by_name = {test[0]: test[1] for test in self.tests.values()}
        return self._by_name.get(name, 0.0)


def gcov_lines(prefix, build, root):
    """{path: {line: count}} from the counters under `prefix`, for the
    files of root/src."""
    gcdas = glob.glob(os.path.join(prefix, "**", "*.gcda"), recursive=True)
    for gcda in gcdas:
        # gcov looks for the notes beside the counters.
        notes = os.path.join("/", os.path.relpath(gcda, prefix))[:-len(".gcda")] + ".gcno"
        link = gcda[:-len(".gcda")] + ".gcno"
        if os.path.exists(notes) and not os.path.exists(link):
            os.symlink(notes, link)
    counts = {}
    if not gcdas:
        return counts
    out = subprocess.run(["gcov", "--json-format", "--stdout"] + gcdas, cwd=build,
                         capture_output=True, text=True, errors="replace").stdout
    decoder = json.JSONDecoder()
    at = 0
    src = os.path.join(root, "src") + os.sep
    while True:
        while at < len(out) and out[at].isspace():
            at += 1
        if at >= len(out):
            break
        doc, at = decoder.raw_decode(out, at)
        cwd = doc.get("current_working_directory", build)
        for f in doc.get("files", []):
            path = os.path.normpath(os.path.join(cwd, f["file"]))
            if not path.startswith(src):
                continue
            mine = counts.setdefault(os.path.relpath(path, root), {})
            for line in f["lines"]:
                number = line["line_number"]
                mine[number] = mine.get(number, 0) + line["count"]
    return counts


def make(root, jobs):
    build = os.path.join(root, BUILD)
    flags = "-O0 -DNDEBUG"
    # Counters an older build left (the tests' discovery runs their binary
    # with no folder of its own) no longer match it, and each run of it
    # would say so: they go first.
    for stale in glob.glob(os.path.join(build, "**", "*.gcda"), recursive=True):
        os.remove(stale)
    subprocess.run(f"cmake -S . -B {BUILD} -DCMAKE_BUILD_TYPE=Release -DNATJOIN_WERROR=OFF -DNATJOIN_BENCH=OFF "
                   f"-DCMAKE_CXX_FLAGS_RELEASE='{flags}' -DCMAKE_CXX_FLAGS=--coverage "
                   f"-DCMAKE_EXE_LINKER_FLAGS=--coverage >/dev/null && cmake --build {BUILD} -j {jobs} >/dev/null",
                   shell=True, cwd=root, check=True)
    listing = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                        capture_output=True, text=True, check=True).stdout)
    names = [t["name"] for t in listing["tests"]]
    scratch = os.path.join(build, "counters")
    shutil.rmtree(scratch, ignore_errors=True)

    def one(number):
        prefix = os.path.join(scratch, str(number))
        os.makedirs(prefix)
        env = dict(os.environ, GCOV_PREFIX=prefix)
        result = subprocess.run(["ctest", "--test-dir", build, "-I", f"{number},{number}", "--timeout", "1200"],
                                env=env, capture_output=True, text=True)
        seconds = 0.0
        for line in result.stdout.splitlines():
            if "sec" in line and ("Passed" in line or "Failed" in line or "Not Run" in line):
                try:
                    seconds = float(line.split()[-2])
                except ValueError:
                    pass
        counts = gcov_lines(prefix, build, root)
        shutil.rmtree(prefix, ignore_errors=True)
        return number, seconds, counts

    lines = {}
    tests = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for number, seconds, counts in pool.map(one, range(1, len(names) + 1)):
            tests[str(number)] = [names[number - 1], seconds]
            for path, per_line in counts.items():
                mine = lines.setdefault(path, {})
                for line, count in per_line.items():
                    ran = mine.setdefault(str(line), [])
                    if count > 0:
                        ran.append(str(number))
    return CoverageMap(lines, tests)


def load_or_make(root, jobs):
    stamp = digest(root)
    kept = os.path.join(root, BUILD, "map.json")
    if os.path.exists(kept):
        with open(kept) as f:
            data = json.load(f)
        if data.get("digest") == stamp:
            return CoverageMap(data["lines"], data["tests"])
    found = make(root, jobs)
    with open(kept + ".new", "w") as f:
        json.dump({"digest": stamp, "lines": found.lines, "tests": found.tests}, f)
    os.replace(kept + ".new", kept)
    return found
