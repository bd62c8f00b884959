#!/usr/bin/env bash
# Installs what is missing, builds every variant and runs every test:
# the plain build (all tests, under a virtual display), AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, and the page tests in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

export CCACHE_DIR=${CCACHE_DIR:-$PWD/build/ccache}
export CCACHE_BASEDIR=$PWD
jobs=${KELVAM_JOBS:-$(nproc)}
status=0

run_ctest() {
  local dir=$1; shift
  echo "== tests: $dir"
  "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 || status=1
}

echo "== build: release"
scripts/build.sh release
run_ctest build/release xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp"

echo "== build: asan"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/asan env

echo "== build: tsan"
scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan env

if [ -f tests/page/package.json ]; then
  echo "== tests: page"
  (cd tests/page && npm ci --no-audit --no-fund --loglevel=error && npm test) || status=1
fi

if [ "$status" -ne 0 ]; then
  echo "Some tests failed." >&2
fi
exit "$status"
