#!/usr/bin/env bash
# Configures and builds one variant into build/<name>; reruns are incremental.
#   scripts/build.sh app|release|asan|tsan [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:-release}
shift || true

args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$variant" in
  app) args+=(-DKELVAM_BUILD_TESTS=OFF) ;;
  release) args+=(-DKELVAM_BUILD_BENCH=ON) ;;
  asan) args+=(-DKELVAM_SANITIZE=address -DKELVAM_BUILD_HOST=OFF) ;;
  tsan) args+=(-DKELVAM_SANITIZE=thread -DKELVAM_BUILD_HOST=OFF) ;;
  *) echo "unknown build variant: $variant" >&2; exit 2 ;;
esac
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "build/$variant" "${args[@]}" "$@" >/dev/null
cmake --build "build/$variant" -j "${KELVAM_JOBS:-$(nproc)}"
