#!/usr/bin/env bash
# Builds Velmor.exe (and the host unit tests); prints where the program is.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/build.sh
Builds Velmor.exe in build/win and the host unit tests in build/host
(under $VELMOR_BUILD_DIR instead when set), after installing the build
packages this system lacks (scripts/deps.sh build).
  -h, --help   show this help
USAGE
}

for arg in "$@"; do
  case $arg in
    -h|--help) usage; exit 0 ;;
    -*) echo "build.sh: unknown option: $arg" >&2; usage >&2; exit 2 ;;
    *) echo "build.sh: takes no arguments: $arg" >&2; usage >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/scripts/deps.sh" build
cmake -S "$root" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build/win" -j"$jobs" >/dev/null
cmake -S "$root" -B "$build/host" >/dev/null
cmake --build "$build/host" -j"$jobs" >/dev/null
echo "Built $build/win/Velmor.exe ($(stat -c %s "$build/win/Velmor.exe") bytes)"
