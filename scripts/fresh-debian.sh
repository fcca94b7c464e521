#!/usr/bin/env bash
# Runs one of the README's commands as a newcomer would: on a bare Debian
# (minbase with git) it clones the commit under test and runs it there.
#
# The bare root is cached (release/cleanroot.sh) and each run works on a
# throwaway copy; downloaded packages are kept, so a second run installs
# without fetching. What the command leaves in build/demo and
# build/check-page (the check page's screenshots, or why its browser did not
# start) is copied to build/fresh-SUITE/. The tests that make a clean root
# of their own make it inside this one.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/fresh-debian.sh SUITE [--mirror URL] [COMMAND]
Clones this checkout's commit into a throwaway copy of a bare Debian SUITE
(minbase with git, e.g. bookworm or trixie) and runs COMMAND there
(default scripts/test.sh); exits with COMMAND's status.
  --mirror URL   the Debian mirror to make the bare root from (default: this machine's)
  -h, --help     show this help
USAGE
}

wrong() {
  echo "fresh-debian.sh: $*" >&2
  usage >&2
  exit 2
}

suite="" mirror=() command=""
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --mirror) [[ $# -ge 2 && $2 != -* ]] || wrong "--mirror needs a URL"; mirror=(--mirror "$2"); shift 2 ;;
    -*) wrong "unknown option: $1" ;;
    *) if [ -z "$suite" ]; then suite=$1; elif [ -z "$command" ]; then command=$1; else wrong "one COMMAND only: $1"; fi; shift ;;
  esac
done
[ -n "$suite" ] || wrong "name the Debian SUITE to run in"
[[ $suite =~ ^[a-z][a-z0-9-]*$ ]] || wrong "not a Debian suite: $suite"
command=${command:-scripts/test.sh}
root=$(cd "$(dirname "$0")/.." && pwd)

commit=$(git -C "$root" rev-parse HEAD)
# What the command leaves in build/demo and build/check-page outlives the copy.
results=$root/build/fresh-$suite
mkdir -p "$results"
# The canonical release that this machine's tests made, for the tests
# there to compare theirs with: the same bytes on any host.
reference=${VELMOR_BUILD_DIR:-$root/build}/win/canonical-release
rm -f "$results/canonical-reference" "$results/canonical-release"
[ ! -f "$reference" ] || cp "$reference" "$results/canonical-reference"
started=$(date +%s)
bare=$("$root/release/cleanroot.sh" template "$suite" "${mirror[@]}" --include git)
echo "== $command on a bare Debian $suite, commit ${commit:0:12} (root made or found in $(( $(date +%s) - started )) s)"
status=0
# shellcheck disable=SC2016  # the root's shell expands these
"$root/release/cleanroot.sh" run "$bare" --copy --bind "$root:/origin" --bind "$results:/results" \
  --env CI="${CI:-}" --env VELMOR_BROWSER_TEST="${VELMOR_BROWSER_TEST:-}" \
  --env VELMOR_CANONICAL_REFERENCE=/results/canonical-reference -- \
  bash -c 'set -e
           git config --global --add safe.directory /origin/.git
           git config --global --add safe.directory /origin
           git clone -q /origin /root/velmor
           cd /root/velmor && git checkout -q "$1"
           grep PRETTY_NAME /etc/os-release
           status=0
           "$2" || status=$?
           for kept in demo check-page; do
             [ ! -d build/$kept ] || { rm -rf /results/$kept; cp -r build/$kept /results/; }
           done
           [ ! -f build/win/canonical-release ] || cp build/win/canonical-release /results/
           exit $status' fresh "$commit" "$command" || status=$?
echo "== $command on a bare Debian $suite: exit $status after $(( $(date +%s) - started )) s"
exit $status
