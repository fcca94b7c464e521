#!/usr/bin/env bash
# Builds the program if needed and prints its size, start-up and memory table.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/run.sh [PAIRS]
Builds Velmor.exe if needed (scripts/build.sh) and prints its size, and the
start-up time and peak memory of --url and --app under Wine against a
do-nothing baseline, from PAIRS interleaved pairs per mode (default 15)
after 3 warm-up pairs. It reports; it does not pass or fail.
  -h, --help   show this help
USAGE
}

wrong() {
  echo "bench/run.sh: $*" >&2
  usage >&2
  exit 2
}

pairs=""
for arg in "$@"; do
  case $arg in
    -h|--help) usage; exit 0 ;;
    -*) wrong "unknown option: $arg" ;;
    *) [ -z "$pairs" ] || wrong "one PAIRS only: $arg"
       [[ $arg =~ ^[1-9][0-9]{0,3}$ ]] || wrong "PAIRS is a number from 1 to 9999: $arg"
       pairs=$arg ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
export VELMOR_BUILD_DIR=$build
"$root/scripts/build.sh" >/dev/null
export VELMOR_TEST_TOOLS=$build/win/tests/wine/tools/bin
export VELMOR_WINEPREFIX=$build/bench-prefix
echo "commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet || echo ' (with uncommitted changes)')"
PYTHONPATH=$root/tests/wine xvfb-run -a -s "-screen 0 1024x768x24" python3 "$root/bench/bench.py" \
  "$build/win/Velmor.exe" "$build/win/bench/baseline.exe" "$build/win/bench/measure.exe" "${pairs:-15}" 3
