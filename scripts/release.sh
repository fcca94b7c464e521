#!/usr/bin/env bash
# Builds a release of Velmor.exe from this checkout in a fresh folder, signs
# it when signing is configured (see README, "Releasing and verifying"), and
# writes dist/Velmor.exe, dist/BUILDINFO (what made it) and dist/SHA256SUMS.
# Everything is made in a temporary folder and moved into dist/ only at the
# end, so a failed release leaves the previous one as it was. Secrets reach
# the signing tool only as files named on its command line, never as text.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/release_lib.sh
. "$root/scripts/release_lib.sh"

need_file() {
  local name=$1
  [ -n "${!name:-}" ] || die "$name is not set (needed with $2)"
  if [ ! -f "${!name}" ] || [ ! -r "${!name}" ]; then
    die "$name: no readable file at ${!name}"
  fi
}

# pkcs12, pkcs11 or none, from which variables are set.
signing_mode() {
  local p11=${VELMOR_SIGN_PKCS11_MODULE:-}${VELMOR_SIGN_KEY:-}${VELMOR_SIGN_CERTS:-}${VELMOR_SIGN_PIN_FILE:-}
  if [ -n "${VELMOR_SIGN_PKCS12:-}" ] && [ -n "$p11" ]; then
    die "set VELMOR_SIGN_PKCS12 or the VELMOR_SIGN_PKCS11_* variables, not both"
  elif [ -n "${VELMOR_SIGN_PKCS12:-}" ]; then
    echo pkcs12
  elif [ -n "$p11" ]; then
    echo pkcs11
  elif [ -n "${VELMOR_SIGN_PASSWORD_FILE:-}" ]; then
    die "VELMOR_SIGN_PASSWORD_FILE is set but VELMOR_SIGN_PKCS12 is not"
  else
    echo none
  fi
}

# The public key of a certificate, of a PKCS#12 file's key, of a token's key.
cert_pubkey() {
  openssl x509 -noout -pubkey 2>/dev/null
}

check_certificate() {
  local pem=$1 what=$2 end
  if ! openssl x509 -noout -checkend 0 <<<"$pem" >/dev/null 2>&1; then
    end=$(openssl x509 -noout -enddate <<<"$pem" 2>/dev/null | cut -d= -f2)
    die "$what: the signing certificate expired ($end)"
  fi
}

# Wrong password, key and certificate that do not match, or an expired
# certificate: found here in a second rather than after the build.
check_pkcs12() {
  need_file VELMOR_SIGN_PKCS12 "a PKCS#12 file"
  need_file VELMOR_SIGN_PASSWORD_FILE VELMOR_SIGN_PKCS12
  local p12=$VELMOR_SIGN_PKCS12 pass=file:$VELMOR_SIGN_PASSWORD_FILE err cert key
  if ! err=$(openssl pkcs12 -in "$p12" -passin "$pass" -noout 2>&1); then
    case $err in
      *"invalid password"*|*"mac verify failure"*) die "VELMOR_SIGN_PASSWORD_FILE: wrong password for $p12" ;;
      *) die "VELMOR_SIGN_PKCS12: $p12 is not a PKCS#12 file that can be read" ;;
    esac
  fi
  cert=$(openssl pkcs12 -in "$p12" -passin "$pass" -nokeys -clcerts 2>/dev/null |
         openssl x509 2>/dev/null) || die "VELMOR_SIGN_PKCS12: $p12 holds no certificate for its key"
  # The private key goes through a pipe only.
  key=$(openssl pkcs12 -in "$p12" -passin "$pass" -nocerts -nodes 2>/dev/null |
        openssl pkey -pubout 2>/dev/null) || die "VELMOR_SIGN_PKCS12: $p12 holds no private key"
  [ "$key" = "$(cert_pubkey <<<"$cert")" ] ||
    die "VELMOR_SIGN_PKCS12: the key in $p12 does not match its certificate"
  check_certificate "$cert" VELMOR_SIGN_PKCS12
}

# OpenSSL's pkcs11 engine (Debian's libengine-pkcs11-openssl) on the given
# module, for the check below; osslsigncode is given the module directly.
engine_config() {
  cat >"$1" <<EOF
openssl_conf = conf
[conf]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
engine_id = pkcs11
MODULE_PATH = $VELMOR_SIGN_PKCS11_MODULE
EOF
}

check_pkcs11() {
  need_file VELMOR_SIGN_PKCS11_MODULE "a PKCS#11 token"
  [ -n "${VELMOR_SIGN_KEY:-}" ] || die "VELMOR_SIGN_KEY is not set (a PKCS#11 URI of the private key)"
  need_file VELMOR_SIGN_CERTS "a PKCS#11 token"
  need_file VELMOR_SIGN_PIN_FILE "a PKCS#11 token"
  local cert key err
  cert=$(openssl x509 -in "$VELMOR_SIGN_CERTS" 2>/dev/null) ||
    die "VELMOR_SIGN_CERTS: no PEM certificate in $VELMOR_SIGN_CERTS"
  engine_config "$work/engine.cnf"
  if ! key=$(OPENSSL_CONF=$work/engine.cnf openssl pkey -engine pkcs11 -inform engine \
        -in "$VELMOR_SIGN_KEY" -passin "file:$VELMOR_SIGN_PIN_FILE" -pubout \
        </dev/null 2>"$work/token.log"); then
    err=$(cat "$work/token.log")
    case $err in
      *"PIN incorrect"*|*"PIN_INCORRECT"*) die "VELMOR_SIGN_PIN_FILE: wrong PIN for the token" ;;
      *"PIN"*"LOCKED"*|*"PIN locked"*) die "VELMOR_SIGN_PIN_FILE: the token's PIN is locked" ;;
      *"not found"*) die "VELMOR_SIGN_KEY: no private key at $VELMOR_SIGN_KEY" ;;
      *) die "VELMOR_SIGN_KEY: cannot use $VELMOR_SIGN_KEY through $VELMOR_SIGN_PKCS11_MODULE" ;;
    esac
  fi
  [ "$key" = "$(cert_pubkey <<<"$cert")" ] ||
    die "VELMOR_SIGN_CERTS: the first certificate does not match the key $VELMOR_SIGN_KEY"
  check_certificate "$cert" VELMOR_SIGN_CERTS
}

check_timestamp_url() {
  case ${VELMOR_TIMESTAMP_URL:-} in
    "" | http://?* | https://?*) ;;
    *) die "VELMOR_TIMESTAMP_URL: not an http(s) address: $VELMOR_TIMESTAMP_URL" ;;
  esac
}

# osslsigncode: SHA-256, product name and address; the password or PIN is
# read from its file (-readpass). For a token, osslsigncode loads OpenSSL's
# own pkcs11 engine by name: its -pkcs11engine path fails to load Debian's
# engine with osslsigncode 2.5.
sign() {
  local in=$1 out=$2 url=$3 mode=$4 args err
  args=(sign -h sha256 -n Vellumore -i "$url")
  if [ "$mode" = pkcs12 ]; then
    args+=(-pkcs12 "$VELMOR_SIGN_PKCS12" -readpass "$VELMOR_SIGN_PASSWORD_FILE")
  else
    args+=(-pkcs11module "$VELMOR_SIGN_PKCS11_MODULE" -key "$VELMOR_SIGN_KEY"
           -certs "$VELMOR_SIGN_CERTS" -readpass "$VELMOR_SIGN_PIN_FILE")
  fi
  [ -z "${VELMOR_TIMESTAMP_URL:-}" ] || args+=(-ts "$VELMOR_TIMESTAMP_URL")
  if ! osslsigncode "${args[@]}" -in "$in" -out "$out" </dev/null >"$work/sign.log" 2>&1; then
    err=$(cat "$work/sign.log")
    case $err in
      *"CURL failure"*|*"timestamping failed"*|*"Failed to get"*"timestamp"*)
        die "the time-stamping server $VELMOR_TIMESTAMP_URL did not give a timestamp:" \
            "$(grep -m1 -iE 'curl|timestamp' "$work/sign.log")" ;;
      *) die "signing failed: $(grep -m1 -vE '^[0-9A-F]{8,}:|^Engine' "$work/sign.log")" ;;
    esac
  fi
}

# The signed file must be the build plus a signature of exactly the form
# that verify-release.sh accepts, judged by the same code: a key file that
# carries extra certificates, say, never reaches dist/. Whom to trust is
# the verifier's choice, so the chain's own root counts as trusted here.
check_signed() {
  local signed=$1 unsigned=$2 judged=$work/judged status=0
  mkdir -p "$judged"
  python3 "$root/scripts/authenticode.py" judge "$signed" /etc/ssl/certs/ca-certificates.crt \
    /etc/ssl/certs/ca-certificates.crt "$judged" --carried-roots >"$work/judged.log" || status=$?
  [ "$status" -eq 0 ] ||
    die "the signed file would not verify: $(tail -n1 "$work/judged.log")"
  cmp -s "$judged/unsigned.exe" "$unsigned" ||
    die "the signed file is not exactly the build plus a signature"
}

# Files from outside the source that went into the build in $work/build:
# the programs it ran (CMake, make, the archiver, the compiler driver and
# its own programs), the headers the compiles read (their dependency files
# name them) and each file the linker opened (the link run once more, with
# --trace, into a scratch file). The tools' own shared libraries are left
# out: a given version of a tool writes the same bytes with any of them.
build_inputs() {
  local build=$work/build link cxx prog
  link=$build/CMakeFiles/Velmor.dir/link.txt
  cxx=$(awk '/ -o Velmor.exe / {print $1}' "$link")
  {
    cat "$build"/CMakeFiles/*/link.txt | awk '{print $1}'
    sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p
            s|^CMAKE_ROOT:INTERNAL=\(.*\)|\1/Modules/CMakeCXXInformation.cmake|p' "$build/CMakeCache.txt"
    for prog in cc1plus collect2 as ld; do "$cxx" -print-prog-name=$prog; done
    find "$build" -name '*.d' -exec cat {} + | tr ' \\' '\n\n'
    (cd "$build" && eval "$(grep -F ' -o Velmor.exe ' "$link") -Wl,--trace -o $(printf %q "$work/trace.exe")") 2>/dev/null
  } | grep '^/' | grep -v "^$work/" | xargs -d '\n' realpath -m | sort -u
}

# The Debian packages holding the files named in $1, as NAME=VERSION, with
# the packages built from the same source that they depend on (the
# compiler's base and runtime packages move in step with it); files that
# no package holds as "unpackaged PATH".
toolchain_packages() {
  local owners path names seen=" " name dep
  owners=$(xargs -d '\n' dpkg -S <"$1" 2>"$work/unowned") || true
  # dpkg may know a file of a merged /usr by its old name, /bin/... or /lib/...
  while IFS= read -r path; do
    owners+=$'\n'$(dpkg -S "${path#/usr}" 2>/dev/null) || echo "unpackaged $path"
  done < <(sed -n 's/^dpkg-query: no path found matching pattern //p' "$work/unowned")
  names=$(sed -n 's/: \/.*//p' <<<"$owners" | sed 's/, /\n/g; s/:[^ ]*$//' | sort -u)
  for name in $names; do
    seen="$seen$name "
  done
  for name in $names; do
    for dep in $(same_source_depends "$name"); do
      case $seen in *" $dep "*) ;; *) seen="$seen$dep " ;; esac
    done
  done
  for name in $seen; do echo "$name=$(installed_version "$name")"; done | sort
}

# The installed packages that NAME depends on and that were built from its
# source package.
same_source_depends() {
  local source dep
  source=$(dpkg-query -W -f='${source:Package}' "$1")
  for dep in $(dpkg-query -W -f='${Depends}' "$1" | sed 's/([^)]*)//g; s/|/,/g; s/[ ]//g; s/:any//g' | tr , ' '); do
    [ "$(dpkg-query -W -f='${source:Package}' "$dep" 2>/dev/null)" = "$source" ] && echo "$dep"
  done
  return 0
}

# dist/BUILDINFO: what made the release, for verify-release.sh to rebuild
# it with (see README, "Releasing and verifying").
write_record() {
  local unsigned=$1 released=$2 tree=$3 packages
  build_inputs >"$work/inputs"
  packages=$(toolchain_packages "$work/inputs")
  {
    echo "# How Velmor.exe was built; scripts/verify-release.sh rebuilds it from this."
    echo "commit: $(git -C "$root" rev-parse HEAD 2>/dev/null || echo none)"
    echo "tree: $tree"
    echo "debian: $(debian_release)"
    echo "architecture: $(dpkg --print-architecture)"
    sed -n '/^unpackaged /!s/^/package: /p' <<<"$packages"
    sed -n 's/^unpackaged /unpackaged: /p' <<<"$packages"
    echo "unsigned-size: $(stat -c %s "$unsigned")"
    echo "unsigned-sha256: $(sha256 "$unsigned")"
    echo "released-sha256: $(sha256 "$released")"
  } >"$work/out/BUILDINFO"
  if grep -q '^unpackaged: ' "$work/out/BUILDINFO"; then
    echo "warning: the build used files of no Debian package, which a verifier cannot install:" \
         "$(sed -n 's/^unpackaged: //p' "$work/out/BUILDINFO" | head -n3 | tr '\n' ' ')"
  fi
}

# Into dist/: each file copied next to its place, then renamed over it,
# the sums last.
publish() {
  local out=$1 dist=$root/dist name
  mkdir -p "$dist"
  (cd "$out" && sha256sum Velmor.exe BUILDINFO) >"$out/SHA256SUMS"
  for name in $published; do cp "$out/$name" "$dist/.$name.partial"; done
  for name in $published; do mv -f "$dist/.$name.partial" "$dist/$name"; done
}

published="Velmor.exe BUILDINFO SHA256SUMS"

cleanup() {
  rm -rf "$work"
  local name
  for name in $published; do rm -f "$root/dist/.$name.partial"; done
}

main() {
  [ $# -eq 0 ] || { echo "usage: scripts/release.sh (signing is configured by VELMOR_SIGN_* variables)" >&2; exit 2; }
  "$root/scripts/deps.sh" build release
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-release-XXXXXX")
  trap cleanup EXIT
  local mode exe url tree
  mode=$(signing_mode)
  check_timestamp_url
  case $mode in
    pkcs12) check_pkcs12 ;;
    pkcs11) check_pkcs11 ;;
  esac
  tree=$(tree_state "$root")
  echo "Releasing $(source_description "$root")"
  exe=$(clean_build "$root" "$work") || die "the build failed (its last lines are above)"
  url=$(app_url "$work")
  echo "Built:  $(describe_file "$exe")"
  mkdir -p "$work/out"
  if [ "$mode" = none ]; then
    echo "Unsigned: no signing configured (VELMOR_SIGN_PKCS12 or VELMOR_SIGN_PKCS11_MODULE)"
    cp "$exe" "$work/out/Velmor.exe"
  else
    [ -n "${VELMOR_TIMESTAMP_URL:-}" ] ||
      echo "warning: VELMOR_TIMESTAMP_URL is not set: the signature will stop being valid when the certificate expires"
    sign "$exe" "$work/out/Velmor.exe" "$url" "$mode"
    check_signed "$work/out/Velmor.exe" "$exe"
    echo "Signed: $(describe_file "$work/out/Velmor.exe")${VELMOR_TIMESTAMP_URL:+, timestamped by $VELMOR_TIMESTAMP_URL}"
  fi
  write_record "$exe" "$work/out/Velmor.exe" "$tree"
  publish "$work/out"
  echo "Released dist/Velmor.exe, dist/BUILDINFO and dist/SHA256SUMS"
}

main "$@"
