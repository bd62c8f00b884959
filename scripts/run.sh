#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Without a
# display it runs under a virtual one and saves a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run
export CCACHE_DIR=${CCACHE_DIR:-$PWD/build/ccache}
export CCACHE_BASEDIR=$PWD
scripts/build.sh app

exe=build/app/native/cmd/kelvam/kelvam
if [ ! -x "$exe" ]; then
  echo "The program was built, but the desktop window is not part of it yet." >&2
  exit 0
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe"
fi
exec scripts/run-virtual.sh "$exe"
