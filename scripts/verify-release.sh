#!/usr/bin/env bash
# Checks that a Velmor.exe is exactly what this checkout builds, plus (when
# it is signed) a valid Authenticode signature: rebuilds the program in a
# fresh folder, takes the signature off a copy of FILE and compares the two
# byte for byte, then checks the signature's digest, certificate chain and
# timestamp. Ends with one verdict line; exits 0 only for this source's
# build, signed validly or not signed at all.
#
#   scripts/verify-release.sh FILE [--ca PEM] [--tsa-ca PEM]
#
# --ca names the root(s) to trust instead of the system's; it also vouches
# for the time-stamping server unless --tsa-ca names another file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/release_lib.sh
. "$root/scripts/release_lib.sh"
system_roots=/etc/ssl/certs/ca-certificates.crt

usage() {
  echo "usage: scripts/verify-release.sh FILE [--ca PEM] [--tsa-ca PEM]" >&2
  exit 2
}

parse_args() {
  file="" ca="" tsa_ca=""
  while [ $# -gt 0 ]; do
    case $1 in
      --ca) [ $# -ge 2 ] || usage; ca=$2; shift 2 ;;
      --tsa-ca) [ $# -ge 2 ] || usage; tsa_ca=$2; shift 2 ;;
      -*) usage ;;
      *) [ -z "$file" ] || usage; file=$1; shift ;;
    esac
  done
  [ -n "$file" ] || usage
  [ -f "$file" ] || die "no such file: $file"
  ca=${ca:-$system_roots}
  tsa_ca=${tsa_ca:-$ca}
  for pem in "$ca" "$tsa_ca"; do
    openssl x509 -in "$pem" -noout 2>/dev/null || die "no PEM certificate in $pem"
  done
}

difference() {
  python3 "$root/scripts/pe_signature.py" first-difference "$1" "$2"
}

verdict() {
  echo "$1"
  [ "$2" -eq 0 ] || exit 1
  exit 0
}

# A fact about the signature as scripts/authenticode.py found it, e.g.
# field "Subject".
field() {
  sed -n "s/^$1: //p" "$work/signature.facts" | head -n1
}

# Sets sig_problem to what is wrong with the signature, if anything. No
# verdict rests on osslsigncode's wording, which changes between versions:
# authenticode.py computes the file's digest itself and checks the signer's
# signature and the RFC 3161 timestamp with openssl; with those sound,
# osslsigncode's exit status decides the certificate chain.
check_signature() {
  local facts=$work/signature why
  sig_problem=""
  mkdir -p "$facts"
  if ! python3 "$root/scripts/authenticode.py" facts "$file" "$facts" "$tsa_ca" \
       >"$work/signature.facts" 2>&1; then
    sig_problem="the signature cannot be checked ($(sed 's/^unreadable: //' "$work/signature.facts" | head -n1))"
  elif [ "$(field digest)" != match ]; then
    sig_problem=digest
  elif [ "$(field signature)" != valid ]; then
    sig_problem="the signature does not verify against its signer's key"
  elif [ "$(field timestamp)" = counter-signature ]; then
    sig_problem="its timestamp is an old-style counter-signature, which is not checked here (releases are timestamped with RFC 3161)"
  elif [ "$(field timestamp)" = rfc3161 ] && [ "$(field "timestamp check")" != valid ]; then
    sig_problem="the timestamp does not verify (is its root in --tsa-ca?)"
  elif ! osslsigncode verify -CAfile "$ca" -TSA-CAfile "$tsa_ca" -in "$file" \
         </dev/null >"$work/verify.log" 2>&1; then
    # openssl's reason is a detail for the reader; the exit status decided.
    why=$(openssl verify -CAfile "$ca" -untrusted "$facts/certs.pem" "$facts/signer.pem" 2>&1 |
          sed -n 's/^error [0-9]* at [0-9]* depth lookup: //p' | head -n1) || true
    sig_problem="the signer's certificate does not lead to a trusted root (${why:-osslsigncode refused it})"
  fi
}

report_signer() {
  local stamp
  echo "Signed by:    $(field "Subject") (issued by $(field "Issuer"))"
  echo "Signing time: $(field "Signing time") (the signer's own clock)"
  case $(field timestamp) in
    rfc3161)
      stamp="time-stamping server"
      [ "$(field "timestamp check")" = valid ] || stamp="$stamp; it does not verify"
      echo "Timestamp:    $(field "Timestamp time") ($stamp)" ;;
    counter-signature) echo "Timestamp:    an old-style counter-signature, not checked" ;;
    *) echo "Timestamp:    none: the signature is valid only until the certificate expires" ;;
  esac
}

# How the file with its signature taken off differs from the rebuild.
build_match() {
  cmp -s "$work/unsigned.exe" "$exe" ||
    echo "with the signature taken off it differs from the rebuild: $(difference "$work/unsigned.exe" "$exe")"
}

main() {
  "$root/scripts/deps.sh" verify
  parse_args "$@"
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-verify-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  local source mismatch exact="this source's build plus a signature, nothing else"
  echo "Checking $file: $(describe_file "$file")"
  state=$(python3 "$root/scripts/pe_signature.py" unsign "$file" "$work/unsigned.exe") || true
  case $state in
    "malformed: not a Windows program"*) verdict "NOT A WINDOWS PROGRAM: $file" 1 ;;
  esac
  source=$(source_description "$root")
  echo "Rebuilding $source"
  exe=$(clean_build "$root" "$work")
  echo "Rebuilt:  $(describe_file "$exe")"
  if [ "$state" = unsigned ]; then
    cmp -s "$file" "$exe" &&
      verdict "UNSIGNED: exactly this source's build ($source), with no signature" 0
    verdict "NOT THIS SOURCE'S BUILD: unsigned, and it differs from the rebuild: $(difference "$file" "$exe")" 1
  fi
  check_signature
  [ "$sig_problem" != digest ] ||
    verdict "TAMPERED: the file was changed after it was signed (its digest does not match the signature)" 1
  [ "$state" = signed ] ||
    verdict "TAMPERED: ${state#malformed: } (outside the part the signature's digest covers)" 1
  mismatch=$(build_match)
  report_signer
  echo "Contents:     ${mismatch:-$exact}"
  [ -z "$sig_problem" ] || verdict "BAD SIGNATURE: $sig_problem" 1
  [ -z "$mismatch" ] || verdict "NOT THIS SOURCE'S BUILD: signed, but $mismatch" 1
  verdict "VERIFIED: this source's build ($source) plus a valid signature by $(field "Subject")" 0
}

main "$@"
