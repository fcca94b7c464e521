#!/usr/bin/env bash
# Runs every test: host unit tests, then the real program under Wine (Xvfb).
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/test.sh
Builds (scripts/build.sh) and runs every test: the host unit tests, then
the program under Wine and the release tools, on a virtual display, with
every core. Installs the packages this system lacks first
(scripts/deps.sh build demo test release). One module alone:
cd build/win && xvfb-run -a ctest -R wine_test_NAME --output-on-failure
(release_test_NAME for the release tooling's tests in tests/release)
  -h, --help   show this help
USAGE
}

for arg in "$@"; do
  case $arg in
    -h|--help) usage; exit 0 ;;
    -*) echo "test.sh: unknown option: $arg" >&2; usage >&2; exit 2 ;;
    *) echo "test.sh: takes no arguments: $arg" >&2; usage >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
export VELMOR_BUILD_DIR=$build

"$root/scripts/deps.sh" build demo test release
echo "Building (scripts/build.sh)"
"$root/scripts/build.sh"
# ctest is quiet while a long test runs: a line at least every 10 s says
# what still runs, and for how long.
echo "Host unit tests, then the program under Wine and the release tools, on $(nproc) cores"
ctest --test-dir "$build/host" --output-on-failure -j"$(nproc)" | "$root/scripts/progress.py"
xvfb-run -a -s "-screen 0 1024x768x24" \
  ctest --test-dir "$build/win" --output-on-failure -j"$(nproc)" | "$root/scripts/progress.py"
