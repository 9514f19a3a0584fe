# Front door: `make run` builds natjoin and runs it on the bundled example;
# `make test` builds and runs every test in the release and sanitizer builds.

IN ?= examples/worked_example.txt
OUT ?= build/example-output.txt
JOBS ?= 2

.PHONY: all build run test test-release test-sanitize windows test-windows clean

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

# natjoin.exe for 64-bit Windows, cross-compiled with MinGW-w64.
windows:
	@command -v x86_64-w64-mingw32-g++-posix >/dev/null || \
	  { echo "make windows needs MinGW-w64: install the Debian package g++-mingw-w64-x86-64"; exit 1; }
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS) -- --no-print-directory

# The end-to-end cases against natjoin.exe under Wine, with CR LF line ends.
test-windows: windows
	bash tests/windows.sh build/windows/natjoin.exe

clean:
	rm -rf build
