#!/bin/bash
# The browser page's conversion time for the corpus on one worker and on four against the release
# kestrine-cli -j 1, and the browser's memory after a refused 4 GiB file and ten 400 MB files
# (web/test/web_bench.js; KESTRINE_WEB_BENCH_PARTS and _ROUNDS choose what it runs). Needs the page
# built (make web) and Chromium (scripts/install-deps web); skipped otherwise. `make web-bench`
# builds what it needs and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build-web/site/index.html ] || [ ! -x build/kestrine-cli ] || ! command -v chromium >/dev/null; then
  echo "web_page: needs build-web/site (make web), build/kestrine-cli and chromium; skipped"
  exit 0
fi
NODE_PATH=/usr/share/nodejs node web/test/web_bench.js build-web/site build/kestrine-cli .
