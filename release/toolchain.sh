#!/usr/bin/env bash
# Moves the canonical toolchain (release/toolchain) on, deliberately: the
# program's bytes change with it, so it shows them before and after.
#
# Pins the versions that the mirror serves now, for the packages pinned
# today, in SUITE (default: the suite pinned today). The new pins are the
# packages the build then uses, as publishing records them, so a package
# that the new versions bring in is pinned too.

# The variables of the options' table are set by read_options.
# shellcheck disable=SC2154
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/lib/common/release_lib.sh
. "$root/release/lib/common/release_lib.sh"
file=$root/release/toolchain

usage_head="usage: release/toolchain.sh update [SUITE] [--mirror URL]
Pins in release/toolchain the versions that the mirror serves now for the
packages pinned today, in Debian SUITE (default: the suite pinned today),
and prints the program's size and sha256 built before and after."
options=(
  "--mirror|URL|word|mirror|the Debian mirror to read and build from (default: this machine's)"
)
operand='suite'

usage() {
  options_usage
}

# A canonical build of the tree with the toolchain FILE; prints its size and hash.
built_with() {
  local toolchain=$1 dir why
  dir=$(mktemp -d "$work/build-XXXXXX")
  copy_tree "$root" "$dir"
  why=$(canonical_build "$dir" "$toolchain" "$mirror") || die "no canonical build: $why"
  cp "$dir/toolchain.lines" "$work/last.lines"
  describe_file "$dir/build/Velmor.exe"
}

# The versions that SUITE's mirror offers now for the named packages, as
# NAME=VERSION lines, read with apt inside a throwaway copy of a bare root.
served_versions() {
  local suite=$1 base args=(--include python3)
  shift
  [ -z "$mirror" ] || args+=(--mirror "$mirror")
  base=$("$root/release/cleanroot.sh" template "$suite" "${args[@]}") || exit 2
  # shellcheck disable=SC2016
  "$root/release/cleanroot.sh" run "$base" --copy -- bash -c '
    apt-get update -qq >/dev/null || exit 1
    for name in "$@"; do
      version=$(apt-cache policy "$name" | sed -n "s/^  Candidate: //p")
      [ -n "$version" ] && [ "$version" != "(none)" ] || { echo "missing $name"; continue; }
      echo "$name=$version"
    done' served "$@"
}

write_toolchain() {
  local suite=$1 lines=$2 out=$3
  {
    sed -n '/^#/p' "$file"
    echo "suite: $suite"
    grep '^package: ' "$lines"
  } >"$out"
}

main() {
  case ${1:-} in
    -h|--help) usage; exit 0 ;;
    update) shift ;;
    "") wrong "name the command: update" ;;
    -*) wrong "unknown option: $1" ;;
    *) wrong "unknown command: $1 (the one command is update)" ;;
  esac
  local names served missing before after
  read_options "$@"
  [ -z "$suite" ] || [[ $suite =~ ^$suite_form$ ]] || wrong "not a Debian suite: $(shown "$suite")"
  "$root/scripts/deps.sh" build
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-toolchain-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  suite=${suite:-$(toolchain_suite "$file")}
  echo "Now:    Debian $(toolchain_suite "$file"), $(toolchain_pins "$file" | wc -l) pinned packages"
  before=$(built_with "$file")
  echo "Before: $before"
  names=$(toolchain_pins "$file" | sed 's/=.*//')
  # shellcheck disable=SC2086
  served=$(served_versions "$suite" $names) || die "the package lists of $suite could not be read"
  missing=$(sed -n 's/^missing //p' <<<"$served" | tr '\n' ' ')
  [ -z "$missing" ] || die "Debian $suite has no $missing(pin others by hand in release/toolchain)"
  # shellcheck disable=SC2001  # a prefix on every line
  { echo "suite: $suite"; sed 's/^/package: /' <<<"$served"; } >"$work/candidate"
  after=$(built_with "$work/candidate")
  write_toolchain "$suite" "$work/last.lines" "$work/toolchain"
  mv -f "$work/toolchain" "$file"
  echo "After:  $after"
  echo "Now:    Debian $suite, $(toolchain_pins "$file" | wc -l) pinned packages; release/toolchain written"
  git -C "$root" --no-pager diff --no-color --stat -- release/toolchain 2>/dev/null || true
  if [ "$before" = "$after" ]; then
    echo "The program's bytes are the same."
  else
    echo "The program's bytes change: review and commit release/toolchain with this note."
  fi
}

main "$@"
