#!/usr/bin/env bash
# Installs the Debian packages that the build (and, with "test", the tests)
# need. Packages already present are skipped; apt-get update runs at most once.
set -euo pipefail

mode=${1:-run}

packages=(
  build-essential cmake ninja-build pkg-config ccache python3 dpkg-dev
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libexpected-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  fonts-noto-cjk xvfb xauth dbus python3-xlib
)
if [ "$mode" = test ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev openssl
    chromium python3-xlib python3-pyatspi xdotool desktop-file-utils
  )
  # The machine may bring its own Node.js and npm; Debian's are the fallback.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
