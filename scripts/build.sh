#!/usr/bin/env bash
# Builds Velmor.exe (and the host unit tests); prints where the program is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/scripts/deps.sh" build
cmake -S "$root" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build/win" -j"$jobs" >/dev/null
cmake -S "$root" -B "$build/host" >/dev/null
cmake --build "$build/host" -j"$jobs" >/dev/null
echo "Built $build/win/Velmor.exe ($(stat -c %s "$build/win/Velmor.exe") bytes)"
