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

# The Debian package, from its own Release tree configured for /usr (the programs carry the
# user guide's path) with Debian's hardening flags, into out/. package-check runs lintian on it
# (an error or a warning fails), installs it on this machine (root), runs both programs, removes
# it and checks that nothing is left.
$(BUILD_PACKAGE)/build.ninja: | deps-package
	cmake -S . -B $(BUILD_PACKAGE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINE_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_DOCDIR=share/doc/kestrine -DKESTRINE_HARDENING=ON \
	  -DKESTRINE_STATIC_CXX_RUNTIME=OFF

package: deps-package $(BUILD_PACKAGE)/build.ninja
	cmake --build $(BUILD_PACKAGE) -j $(JOBS)
	rm -f $(BUILD_PACKAGE)/package/*.deb
	cd $(BUILD_PACKAGE) && cpack -G DEB
	mkdir -p out
	cp $(BUILD_PACKAGE)/package/*.deb out/
	@ls out/*.deb

package-check: package
	scripts/package-check $(BUILD_PACKAGE)/package/*.deb

# The browser page: the engine compiled to WebAssembly with Debian's emscripten, and the static
# site (index.html, its scripts and style, kestrine.js and kestrine.wasm) in build-web/site/.
# emcc's optimiser needs node-acorn from Debian's node folder.
BUILD_WEB := build-web
WEB_PORT ?= 8022
export NODE_PATH := /usr/share/nodejs

$(BUILD_WEB)/build.ninja: | deps-web
	emcmake cmake -S web -B $(BUILD_WEB) -G Ninja -DCMAKE_BUILD_TYPE=Release

web: deps-web $(BUILD_WEB)/build.ninja
	cmake --build $(BUILD_WEB) -j $(JOBS)
	rm -rf $(BUILD_WEB)/site
	mkdir -p $(BUILD_WEB)/site
	cp web/index.html web/app.js web/worker.js web/style.css \
	  $(BUILD_WEB)/kestrine.js $(BUILD_WEB)/kestrine.wasm $(BUILD_WEB)/site/

web-serve: web
	@echo "Kestrine's page: http://127.0.0.1:$(WEB_PORT)/ (Ctrl-C stops)"
	python3 -m http.server $(WEB_PORT) --bind 127.0.0.1 --directory $(BUILD_WEB)/site

# The page in headless Chromium against the sanitizer tree's kestrine-cli (built by make test).
web-test: web $(BUILD_DEBUG)/build.ninja
	cmake --build $(BUILD_DEBUG) -j $(JOBS) --target kestrine-cli
	node web/test/browser_test.js $(BUILD_WEB)/site $(BUILD_DEBUG)/kestrine-cli . $(KESTRINE_CORPUS_DIR)

# The README's picture of the page: a sample and its reversal side by side.
web-screenshot: web
	node web/test/screenshot.js $(BUILD_WEB)/site samples/colourful.gif docs/screenshots/web-page.png

# The page's conversion time for the corpus against the release kestrine-cli -j 1.
web-bench: web $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kestrine-cli
	node web/test/web_bench.js $(BUILD_WEB)/site $(BUILD)/kestrine-cli . $(KESTRINE_CORPUS_DIR)

format: deps-format
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD_DEBUG) $(BUILD_FUZZ) $(BUILD_WEB) $(BUILD_PACKAGE) out
