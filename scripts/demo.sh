#!/usr/bin/env bash
# Builds Velmor.exe, then shows it running under Wine in a throwaway prefix
# and profile under Xvfb: --url, --app, and a first installation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
export VELMOR_BUILD_DIR=$build

"$root/scripts/deps.sh" build demo
"$root/scripts/build.sh"
scratch=$(mktemp -d /tmp/velmor-demo-XXXXXX)
export VELMOR_WINEPREFIX=$scratch/prefix
export VELMOR_TEST_TOOLS=$build/win/tests/wine/tools/bin
mkdir -p "$build/demo"
echo "Starting a throwaway Wine prefix in $VELMOR_WINEPREFIX (takes a few seconds)"
xvfb-run -a -s "-screen 0 1024x768x24" \
  python3 "$root/scripts/demo.py" "$build/win/Velmor.exe" "$build/demo"
WINEPREFIX=$VELMOR_WINEPREFIX wineserver -k 2>/dev/null || true
rm -rf "$scratch"
