# Kestrine: the two commands of the README, plus the developer targets.
#   make run    installs what is missing, builds, reverses the bundled samples into out/
#   make test   installs what is missing, builds with sanitizers, runs every test
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

JOBS ?= $(shell nproc)
BUILD := build
BUILD_DEBUG := build-debug
BUILD_FUZZ := build-fuzz
BUILD_PACKAGE := build-package
FUZZ_SECONDS ?= 120

export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM ?= offscreen

.PHONY: all deps deps-run deps-test deps-bench deps-fuzz deps-screenshots deps-format deps-web \
        deps-package build test bench run fuzz screenshots format package package-check clean web \
        web-serve web-test web-bench web-screenshot

all: build

# Packages by purpose (scripts/install-deps): building and running need the least, each
# other target adds its own.
deps:
	@scripts/install-deps
deps-run deps-test deps-bench deps-fuzz deps-screenshots deps-format deps-web deps-package:
	@scripts/install-deps $(@:deps-%=%)

# The benchmarks are switched on by `make bench`, so that building needs no benchmark library.
$(BUILD)/build.ninja: | deps-run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINE_TESTS=OFF

build: deps-run $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD_DEBUG)/build.ninja: | deps-test
	cmake -S . -B $(BUILD_DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DKESTRINE_SANITIZE=ON -DKESTRINE_TESTS=ON

test: deps-test $(BUILD_DEBUG)/build.ninja
	cmake --build $(BUILD_DEBUG) -j $(JOBS)
	ctest --test-dir $(BUILD_DEBUG) --output-on-failure -j $(JOBS)

bench: deps-bench $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DKESTRINE_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	scripts/bench

run: build
	scripts/run-samples

# The windows rendered under a virtual X server into out/screenshots; the two the README shows
# are copied to docs/screenshots. Leak checks off: the X11 session libraries keep what they hold.
screenshots: deps-screenshots $(BUILD_DEBUG)/build.ninja
	cmake --build $(BUILD_DEBUG) -j $(JOBS) --target kestrine_screenshots
	mkdir -p out/screenshots
	env -u QT_QPA_PLATFORM ASAN_OPTIONS=detect_leaks=0 xvfb-run -a $(BUILD_DEBUG)/tests/gui/kestrine_screenshots out/screenshots
	cp out/screenshots/main-window.png out/screenshots/about-box.png docs/screenshots/

$(BUILD_FUZZ)/build.ninja: | deps-fuzz
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRINE_FUZZ=ON -DKESTRINE_TESTS=OFF -DKESTRINE_GUI=OFF

fuzz: deps-fuzz $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	scripts/fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS)

	rm -rf $(BUILD) $(BUILD_DEBUG) $(BUILD_FUZZ) $(BUILD_WEB) $(BUILD_PACKAGE) out

format: deps-format
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD_DEBUG) $(BUILD_FUZZ) $(BUILD_WEB) $(BUILD_PACKAGE) out
