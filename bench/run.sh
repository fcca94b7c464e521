#!/usr/bin/env bash
# Builds the program if needed and prints its size, start-up and memory table.
#   bench/run.sh [PAIRS]   (default 15 interleaved pairs per mode, after 3 warm-up pairs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
export VELMOR_BUILD_DIR=$build
"$root/scripts/build.sh" >/dev/null
export VELMOR_TEST_TOOLS=$build/win/tests/wine/tools/bin
export VELMOR_WINEPREFIX=$build/bench-prefix
echo "commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet || echo ' (with uncommitted changes)')"
xvfb-run -a -s "-screen 0 1024x768x24" python3 "$root/bench/bench.py" \
  "$build/win/Velmor.exe" "$build/win/bench/baseline.exe" "$build/win/bench/measure.exe" "${1:-15}" 3
