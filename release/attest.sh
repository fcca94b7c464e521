#!/usr/bin/env bash
# A rebuilder's attestation of a release: verifies FILE by rebuilding its
# recorded commit in a clean root and, only when that gives VERIFIED or
# UNSIGNED, writes DIR/COMMIT/NAME/statement (the hashes the rebuild
# confirmed) and statement.sig, an SSH signature of it in the namespace
# velmor-release. Anyone with the signers' public keys can check it
# offline (verify.sh --attestations, or ssh-keygen -Y verify).
#
#   release/attest.sh FILE --key SSH_KEY --name NAME [--out DIR] [--ca PEM]
#                     [--tsa-ca PEM] [--buildinfo PATH]
#
# DIR defaults to attestations/ beside FILE. The key stays where it is: it
# reaches ssh-keygen only as the name of its file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/release_lib.sh
. "$root/release/release_lib.sh"

usage() {
  echo "usage: release/attest.sh FILE --key SSH_KEY --name NAME [--out DIR] [--ca PEM] [--tsa-ca PEM] [--buildinfo PATH]" >&2
  exit 2
}

parse_args() {
  file="" key="" name="" out="" trust=() buildinfo=""
  while [ $# -gt 0 ]; do
    case $1 in
      --key) [ $# -ge 2 ] || usage; key=$2; shift 2 ;;
      --name) [ $# -ge 2 ] || usage; name=$2; shift 2 ;;
      --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
      --ca|--tsa-ca) [ $# -ge 2 ] || usage; trust+=("$1" "$2"); shift 2 ;;
      --buildinfo) [ $# -ge 2 ] || usage; buildinfo=$2; shift 2 ;;
      -*) usage ;;
      *) [ -z "$file" ] || usage; file=$1; shift ;;
    esac
  done
  [ -n "$file" ] && [ -n "$key" ] && [ -n "$name" ] || usage
  # The name becomes a folder and an identity in signers files.
  [[ $name =~ ^[A-Za-z0-9][A-Za-z0-9._@+-]{0,63}$ ]] ||
    die "--name: letters, digits and . _ @ + - only (it names a folder): $name"
  [ -f "$key" ] || die "--key: no such file: $key"
  [ -f "$file" ] || die "no such file: $file"
  out=${out:-$(dirname "$file")/attestations}
  [ -n "$buildinfo" ] || buildinfo=$(dirname "$file")/BUILDINFO
  [ -f "$buildinfo" ] || die "an attestation names the release's commit: no build record at $buildinfo (give --buildinfo PATH)"
}

# This machine's system, as printable ASCII.
system_name() {
  local pretty
  pretty=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}") || true
  printf '%s' "${pretty:-$(uname -sr)}" | LC_ALL=C tr -cd ' -~' | cut -c1-200
}

main() {
  "$root/scripts/deps.sh" verify attest
  parse_args "$@"
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-attest-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  local status=0 last commit unsigned rebuilt folder
  "$root/release/verify.sh" "$file" --clean-root --buildinfo "$buildinfo" "${trust[@]}" |
    tee "$work/verify.log" || status=$?
  last=$(tail -n1 "$work/verify.log")
  case $last in
    VERIFIED:*|UNSIGNED:*) ;;
    *) die "not attested: the rebuild did not confirm the file (exit $status)" ;;
  esac
  # The verifier refused any record not of the written form, so its
  # values are plain text here.
  commit=$(sed -n 's/^commit: //p' "$buildinfo" | head -n1)
  unsigned=$(sed -n 's/^Rebuilt:  [0-9]* bytes, sha256 \([0-9a-f]*\)$/\1/p' "$work/verify.log")
  rebuilt=$(sed -n "s/^Rebuilding commit [0-9a-f]* //p" "$work/verify.log" | head -n1)
  python3 "$root/release/attestations.py" statement "commit=$commit" "unsigned-sha256=$unsigned" \
    "released-sha256=$(sha256 "$file")" "verdict=${last%%:*}" "rebuilt=$rebuilt" \
    "system=$(system_name)" "date=$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$work/statement"
  ssh-keygen -q -Y sign -f "$key" -n velmor-release "$work/statement" </dev/null ||
    die "ssh-keygen could not sign with $key"
  folder=$out/$commit/$name
  mkdir -p "$folder"
  # Each file is renamed into place, so a reader never sees half of one.
  cp "$work/statement" "$folder/.statement.partial"
  cp "$work/statement.sig" "$folder/.statement.sig.partial"
  mv -f "$folder/.statement.partial" "$folder/statement"
  mv -f "$folder/.statement.sig.partial" "$folder/statement.sig"
  echo "Attested: $folder/statement and statement.sig (${last%%:*}, commit ${commit:0:12})"
}

main "$@"
