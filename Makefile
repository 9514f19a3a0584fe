# Front door: `make run` builds natjoin and runs it on the bundled example;
# `make test` builds and runs every test in the release and sanitizer builds.

IN ?= examples/worked_example.txt
OUT ?= build/example-output.txt
JOBS ?= 2
FUZZ_SECONDS ?= 60

PREFIX ?= /usr/local

.PHONY: all build run test test-release test-sanitize test-thread windows test-windows tidy fuzz bench bench-scale mutants \
        install package package-windows check-packages clean

all: build

build:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) -- --no-print-directory

run: build
	./build/release/natjoin $(IN) $(OUT)
	@echo "--- $(OUT)"
	@cat $(OUT)

# Builds PRESET and runs its tests, stopping with a hint when GoogleTest is missing.
define run_tests
	cmake --preset $(1) >/dev/null
	@test -f build/$(1)/tests/CTestTestfile.cmake || \
	  { echo "make test needs GoogleTest: install the Debian package libgtest-dev"; exit 1; }
	cmake --build --preset $(1) -j $(JOBS)
	ctest --preset $(1) -j $(JOBS)
endef

test: test-release test-sanitize

test-release:
	$(call run_tests,release)

test-sanitize:
	$(call run_tests,sanitize)

# The tests that start a second thread under ThreadSanitizer (CI runs it),
# and a check, on the release build, that no such test is left out.
test-thread:
	$(call run_tests,thread)
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target natjoin_tests
	bash tests/thread_coverage.sh build/release/tests/natjoin_tests || [ $$? -eq 77 ]

# Installs the program, its manual page and its documentation under PREFIX
# (default /usr/local), below DESTDIR when that is set.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

# build/release/natjoin_VERSION_amd64.deb
package: build
	cd build/release && cpack -G DEB
	@ls build/release/*.deb

# build/windows/natjoin-VERSION-windows-x86_64.zip
package-windows: windows
	cd build/windows && cpack -G ZIP
	@ls build/windows/*.zip

# Installs into a scratch directory and checks the manual page and both
# packages (tests/packages.sh); needs mandoc, lintian, dpkg-dev and Wine.
check-packages: package package-windows
	bash tests/packages.sh

# natjoin against sqlite3 and DuckDB on generated workloads (bench/compare).
bench: build
	python3 bench/compare

# natjoin, sqlite3, DuckDB and Polars as the big table grows to 20 million rows
# (bench/scale): a table, the targets, and bench/scaling.svg. Other sizes,
# in millions of rows, follow the target: `make bench-scale 200` (about
# 4.4 GB of input and 10 GB of output, and the same reversed; needs some
# 40 GB of free disk).
ifneq ($(filter bench-scale,$(MAKECMDGOALS)),)
SIZES := $(filter-out bench-scale build,$(MAKECMDGOALS))
ifneq ($(SIZES),)
$(eval $(SIZES):;@:)
endif
endif
bench-scale: build
	python3 bench/scale $(SIZES)

# Mutation testing (tests/mutation/mutate.py): small faults made one at a
# time in FILES (default: all of src/), each rebuilt and tested in
# build/mutants; prints the survivors and the kill rate per floor. LIMIT
# takes the first N mutants of the order SEED fixes (PER_FLOOR=N the first
# N of each floor, a sample of the whole); a stopped run resumes;
# AGAIN=1 tests the survivors again, once tests were added for them;
# KILLS_AGAIN=1 the kills (after a fault in the runner's own steps);
# WORKERS=N tests N at once, each in a copy of the tree (build/mutants/trees);
# STATE=DIR keeps the results there (tests/mutation/record: in the project);
# REPORT=1 tests nothing and prints the kept results' survivors and summary.
SEED ?= 1
WORKERS ?= 1
LIMIT ?= 0
mutants:
	python3 tests/mutation/mutate.py --seed $(SEED) --limit $(LIMIT) $(if $(PER_FLOOR),--per-floor $(PER_FLOOR)) \
	  $(if $(FILES),--files $(FILES)) $(if $(AGAIN),--again) $(if $(KILLS_AGAIN),--kills-again) $(if $(STATE),--state $(STATE)) $(if $(REPORT),--report) --workers $(WORKERS)

# Builds the fuzz target and runs it for FUZZ_SECONDS, starting from the
# end-to-end inputs; findings are written to build/fuzz/findings/.
fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) -- --no-print-directory
	mkdir -p build/fuzz/corpus build/fuzz/seeds build/fuzz/findings
	for d in tests/golden/*/; do cp "$$d/input.txt" "build/fuzz/seeds/$$(basename "$$d")"; done
	@echo "fuzzing for $(FUZZ_SECONDS) s (log: build/fuzz/fuzz.log)"
	@build/fuzz/tests/fuzz/natjoin_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	  -rss_limit_mb=4096 -dict=tests/fuzz/natjoin.dict -artifact_prefix=build/fuzz/findings/ \
	  -print_final_stats=1 build/fuzz/corpus build/fuzz/seeds >build/fuzz/fuzz.log 2>&1 || \
	  { tail -n 60 build/fuzz/fuzz.log; echo "fuzzing found a fault: see build/fuzz/findings/"; exit 1; }
	@grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' build/fuzz/fuzz.log

# Static analysis of the program's sources (checks in .clang-tidy).
tidy:
	cmake --preset release >/dev/null
	@clang-tidy -p build/release --quiet --extra-arg=-Wno-unknown-warning-option \
	  src/main.cpp src/model/*.cpp src/textio/*.cpp src/eval/*.cpp src/tables/*.cpp src/platform/*.cpp src/platform/posix/*.cpp 2>build/tidy.log; \
	  status=$$?; grep -v 'warnings generated' build/tidy.log; \
	  [ $$status -eq 0 ] && echo "clang-tidy: no findings"; exit $$status

# natjoin.exe for 64-bit Windows, cross-compiled with MinGW-w64.
windows:
	@command -v x86_64-w64-mingw32-g++-posix >/dev/null || \
	  { echo "make windows needs MinGW-w64: install the Debian package g++-mingw-w64-x86-64"; exit 1; }
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS) -- --no-print-directory

# The end-to-end cases against natjoin.exe under Wine, with CR LF line ends.
test-windows: windows
	cmake --build --preset windows --target natjoin_test_helper natjoin_windows_tests -- --no-print-directory
	bash tests/windows.sh build/windows/natjoin.exe

clean:
	rm -rf build
