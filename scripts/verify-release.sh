#!/usr/bin/env bash
# Checks that a Velmor.exe is exactly what this checkout builds, plus (when
# it is signed) a valid Authenticode signature: rebuilds the program in a
# fresh folder, takes the signature off a copy of FILE and compares the two
# byte for byte, then checks the signature's digest, certificate chain and
# timestamp. Ends with one verdict line; exits 0 only for this source's
# build, signed validly or not signed at all.
#
#   scripts/verify-release.sh FILE [--ca PEM] [--tsa-ca PEM] [--buildinfo PATH]
#                             [--clean-root] [--mirror URL]
#
# --ca names the root(s) to trust instead of the system's; it also vouches
# for the time-stamping server unless --tsa-ca names another file.
#
# The release's build record (BUILDINFO beside FILE, or --buildinfo) names
# the commit and the Debian packages that built it. The commit is rebuilt
# from this checkout's git objects, here when this machine has exactly the
# recorded packages, else (or with --clean-root) in a clean root of the
# recorded Debian release holding exactly those versions, made from this
# machine's Debian mirror or --mirror URL. When no such rebuild can be made
# here it ends with CANNOT VERIFY HERE and exit 2: a toolchain that differs
# never makes a file look tampered with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/release_lib.sh
. "$root/scripts/release_lib.sh"
system_roots=/etc/ssl/certs/ca-certificates.crt

usage() {
  echo "usage: scripts/verify-release.sh FILE [--ca PEM] [--tsa-ca PEM] [--buildinfo PATH] [--clean-root] [--mirror URL]" >&2
  exit 2
}

parse_args() {
  file="" ca="" tsa_ca="" buildinfo="" clean_root=0 mirror=""
  while [ $# -gt 0 ]; do
    case $1 in
      --ca) [ $# -ge 2 ] || usage; ca=$2; shift 2 ;;
      --tsa-ca) [ $# -ge 2 ] || usage; tsa_ca=$2; shift 2 ;;
      --buildinfo) [ $# -ge 2 ] || usage; buildinfo=$2; shift 2 ;;
      --clean-root) clean_root=1; shift ;;
      --mirror) [ $# -ge 2 ] || usage; mirror=$2; shift 2 ;;
      -*) usage ;;
      *) [ -z "$file" ] || usage; file=$1; shift ;;
    esac
  done
  [ -n "$file" ] || usage
  [ -f "$file" ] || die "no such file: $file"
  [ -z "$buildinfo" ] || [ -f "$buildinfo" ] || die "no such file: $buildinfo"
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

cannot_verify() {
  echo "CANNOT VERIFY HERE: $*"
  exit 2
}

# The build record: --buildinfo, else BUILDINFO beside the file, else none
# (a release made before records).
find_record() {
  record=$buildinfo
  [ -n "$record" ] || [ ! -f "$(dirname "$file")/BUILDINFO" ] || record=$(dirname "$file")/BUILDINFO
}

record_value() {
  sed -n "s/^$1: //p" "$record" | head -n1
}

# The record's NAME=VERSION lines, one a line.
recorded_packages() {
  sed -n 's/^package: //p' "$record"
}

# A downloaded record is outside input whose package lines become apt's
# arguments in a clean root: anything but a Debian package name and version
# refuses the record before it is used.
check_record() {
  local pin
  while IFS= read -r pin; do
    [[ $pin =~ ^[a-z0-9][a-z0-9+.-]*=[0-9][A-Za-z0-9.+~:-]*$ ]] ||
      die "$record: not a package and version: $pin"
  done < <(recorded_packages)
}

# What keeps this machine from building as the release was built, a line
# each; nothing when its Debian release, architecture and every recorded
# package version are the record's.
toolchain_differences() {
  local here pin name want have
  here=$(debian_release)
  [ "${here#* }" = "$(record_value debian | sed 's/^[^ ]* //')" ] ||
    echo "this machine is ${here:+Debian }${here:-not Debian}, the release was built on Debian $(record_value debian)"
  here=$(machine_arch)
  [ "$here" = "$(record_value architecture)" ] ||
    echo "this machine is $here, the release was built on $(record_value architecture)"
  for pin in $(recorded_packages); do
    name=${pin%%=*} want=${pin#*=}
    have=$(installed_version "$name")
    [ "$have" = "$want" ] || echo "$name is ${have:-not installed} here, $want in the record"
  done
}

# The record's commit, unpacked from this checkout's git objects into
# $work/src, whatever the working tree holds.
recorded_source() {
  local commit
  commit=$(record_value commit)
  [[ $commit =~ ^[0-9a-f]{40}$ ]] || die "$record: names no commit; it is not a build record"
  git -C "$root" cat-file -e "$commit^{commit}" 2>/dev/null ||
    cannot_verify "the release was built from commit $commit, which this checkout does not have:" \
      "fetch it (git fetch origin $commit, or clone the repository it was released from) and run again"
  mkdir -p "$work/src"
  git -C "$root" archive "$commit" | tar -x -C "$work/src"
  source="commit ${commit:0:12}"
}

# Rebuilds the record's commit with the record's toolchain and sets exe.
rebuild_recorded() {
  local differences suite how=""
  recorded_source
  differences=$(toolchain_differences)
  [ -n "$differences" ] || [ "$clean_root" -eq 1 ] ||
    how="here: this machine has the recorded Debian $(record_value debian) toolchain"
  echo "Rebuilding $source ${how:-in a clean root of Debian $(record_value debian) with the recorded package versions}"
  [ -n "$how" ] || sed 's/^/  because /' <<<"${differences:---clean-root asked for it}"
  [ "$(record_value tree)" = clean ] ||
    echo "Note: the record says the release was built with uncommitted changes; a rebuild of its commit alone may differ"
  if [ -n "$how" ]; then
    exe=$(build_here "$work")
    return
  fi
  [ "$(machine_arch)" = "$(record_value architecture)" ] ||
    cannot_verify "the release was built on $(record_value architecture), this machine is $(machine_arch): verify it on a machine of that architecture"
  suite=$(record_value debian | sed -n 's/^[^ ]* (\([a-z]*\))$/\1/p')
  [ -n "$suite" ] || die "$record: names no Debian release codename"
  build_in_clean_root "$suite"
}

machine_arch() {
  dpkg --print-architecture 2>/dev/null || uname -m
}

# Makes (or reuses) a root of Debian SUITE holding exactly the recorded
# package versions and builds $work/src in it; configuring also needs Python.
build_in_clean_root() {
  local suite=$1 args=(--include python3) pin status=0 rootdir
  for pin in $(recorded_packages); do args+=(--pin "$pin"); done
  [ -z "$mirror" ] || args+=(--mirror "$mirror")
  # Its progress goes on to stderr, all it says into root.log; the root's
  # path comes back. Why it cannot make one becomes the verdict.
  rootdir=$({ "$root/scripts/cleanroot.sh" template "$suite" "${args[@]}" 2>&1 >&3 |
              tee "$work/root.log" | sed '/^cannot make a clean root here: /d' >&2; } 3>&1) ||
    status=$?
  if [ "$status" -eq 2 ] && grep -q '^cannot make a clean root here: ' "$work/root.log"; then
    cannot_verify "$(sed -n 's/^cannot make a clean root here: //p' "$work/root.log" | head -n1)"
  fi
  [ "$status" -eq 0 ] || die "no clean root of Debian $suite could be made (see above)"
  "$root/scripts/cleanroot.sh" run "$rootdir" --bind "$work:/velmor" -- \
    bash -c "$(build_command /velmor)" >"$work/build.log" 2>&1 || build_failed "$work"
  exe=$work/build/Velmor.exe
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
  find_record
  if [ -n "$record" ]; then
    check_record
    rebuild_recorded
  else
    source=$(source_description "$root")
    echo "Rebuilding $source here, from the working tree"
    echo "Toolchain: not checked: no build record (BUILDINFO) beside $file, as for releases made" \
         "before records; with another compiler than the release's the rebuild differs"
    [ "$clean_root" -eq 0 ] || cannot_verify "--clean-root needs the release's build record (BUILDINFO or --buildinfo PATH)"
    exe=$(clean_build "$root" "$work")
  fi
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
