#!/usr/bin/env bash
# Runs every test: host unit tests, then the real program under Wine (Xvfb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
export VELMOR_BUILD_DIR=$build

"$root/scripts/deps.sh" build demo test release
"$root/scripts/build.sh"
ctest --test-dir "$build/host" --output-on-failure -j"$(nproc)"
xvfb-run -a -s "-screen 0 1024x768x24" \
  ctest --test-dir "$build/win" --output-on-failure -j"$(nproc)"
