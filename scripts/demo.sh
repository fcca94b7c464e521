#!/usr/bin/env bash
# Builds Velmor.exe, then shows it running under Wine in a throwaway prefix
# and profile under Xvfb: --url, --app, and a first installation.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/demo.sh
Builds Velmor.exe (scripts/build.sh), then runs it under Wine on a virtual
display in a throwaway prefix: --url, --app, and a first installation,
whose completion message is saved as build/demo/completion-message.png.
Installs the packages this system lacks first (scripts/deps.sh build demo).
  -h, --help   show this help
USAGE
}

for arg in "$@"; do
  case $arg in
    -h|--help) usage; exit 0 ;;
    -*) echo "demo.sh: unknown option: $arg" >&2; usage >&2; exit 2 ;;
    *) echo "demo.sh: takes no arguments: $arg" >&2; usage >&2; exit 2 ;;
  esac
done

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
PYTHONPATH=$root/tests/wine xvfb-run -a -s "-screen 0 1024x768x24" \
  python3 "$root/scripts/demo.py" "$build/win/Velmor.exe" "$build/demo"
WINEPREFIX=$VELMOR_WINEPREFIX wineserver -k 2>/dev/null || true
rm -rf "$scratch"
