# Kestrine: the two commands of the README, plus the developer targets.
#   make run    installs what is missing, builds, reverses the bundled samples into out/
#   make test   installs what is missing, builds with sanitizers, runs every test
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

JOBS ?= $(shell nproc)
BUILD := build
BUILD_DEBUG := build-debug
BUILD_FUZZ := build-fuzz
FUZZ_SECONDS ?= 120

export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM ?= offscreen

.PHONY: all deps build test bench run fuzz format clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINE_TESTS=OFF -DKESTRINE_BENCH=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD_DEBUG)/build.ninja: | deps
	cmake -S . -B $(BUILD_DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DKESTRINE_SANITIZE=ON -DKESTRINE_TESTS=ON

test: deps $(BUILD_DEBUG)/build.ninja
	cmake --build $(BUILD_DEBUG) -j $(JOBS)
	ctest --test-dir $(BUILD_DEBUG) --output-on-failure -j $(JOBS)

bench: build
	scripts/bench

run: build
	scripts/run-samples

$(BUILD_FUZZ)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRINE_FUZZ=ON -DKESTRINE_TESTS=OFF -DKESTRINE_GUI=OFF

fuzz: deps $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	scripts/fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD_DEBUG) $(BUILD_FUZZ) out
