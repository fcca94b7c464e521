#!/usr/bin/env bash
# Builds a release of Velmor.exe from this checkout's commit (its files as
# git's objects hold them, never the working tree) in a fresh folder, signs
# it when signing is configured (see release/README.md), and writes
# dist/Velmor.exe, dist/BUILDINFO (what made it) and dist/SHA256SUMS.
# Everything is made in a temporary folder and moved into dist/ only at the
# end, so a failed release leaves the previous one as it was. Secrets reach
# the signing tool only as files named on its command line, never as text.

# The variables of the options' table are set by read_options.
# shellcheck disable=SC2154
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/lib/common/release_lib.sh
. "$root/release/lib/common/release_lib.sh"

need_file() {
  local name=$1
  [ -n "${!name:-}" ] || die "$name is not set (needed with $2)"
  if [ ! -f "${!name}" ] || [ ! -r "${!name}" ]; then
    die "$name: no readable file at ${!name}"
  fi
}

# The tools get the secret as the file NAME names it: its first line, with
# one CR dropped (a file saved on Windows), in a 0600 copy in $work, which
# goes with $work on exit. NAME then names the copy. The secret passes
# through builtins only, never a command line.
secret_copy() {
  local name=$1 copy=$work/$2 line="" mode
  mode=$(stat -L -c %a "${!name}")
  (( (8#$mode & 8#044) == 0 )) ||
    echo "warning: $name: ${!name} can be read by others than you (mode $mode): chmod 600 ${!name}"
  IFS= read -r line <"${!name}" || [ -n "$line" ] || die "$name: ${!name} is empty: write the secret on its first line"
  line=${line%$'\r'}
  (umask 077 && printf '%s\n' "$line" >"$copy")
  printf -v "$name" '%s' "$copy"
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
  secret_copy VELMOR_SIGN_PASSWORD_FILE password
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
  openssl pkcs12 -in "$p12" -passin "$pass" -nokeys -cacerts 2>/dev/null >"$work/chain.pem" || true
  check_chain "$cert" "$work/chain.pem" VELMOR_SIGN_PKCS12 \
    "export the .pfx with only the signer's chain (openssl pkcs12 -export -inkey KEY -in CERT -certfile CHAIN.pem -out NEW.pfx)"
}

# The signing certificate must lead to a root that the chain carries or
# that this system trusts, or no verifier will accept the release; and
# every other certificate the chain carries must lead to that root or to
# one this system trusts, or the verifier refuses the signature for it
# (a root off the signer's path, say). Both found here, before the build.
# openssl verify, trusting only the one file after -CAfile: not the default
# folder or store, nor what the environment would add.
verify_path() {
  env -u SSL_CERT_DIR -u SSL_CERT_FILE -u OPENSSL_CONF openssl verify -no-CApath -no-CAstore "$@"
}

check_chain() {
  local cert=$1 chain=$2 what=$3 next=$4 system=/etc/ssl/certs/ca-certificates.crt
  local anchors=$work/anchors.pem trusted=$work/trusted.pem why part parts=() roots=() untrusted=()
  # The chain's certificates, one a file.
  awk -v dir="$work" '/-----BEGIN CERTIFICATE-----/ { n++; out = dir "/carried-" n ".pem" }
                      out { print > out } /-----END CERTIFICATE-----/ { out = "" }' "$chain"
  for part in "$work"/carried-*.pem; do
    [ -e "$part" ] || continue
    parts+=("$part")
    [ "$(openssl x509 -in "$part" -noout -subject 2>/dev/null | cut -d= -f2-)" != \
      "$(openssl x509 -in "$part" -noout -issuer 2>/dev/null | cut -d= -f2-)" ] || roots+=("$part")
  done
  [ ${#parts[@]} -eq 0 ] || untrusted=(-untrusted "$chain")
  printf '%s\n' "$cert" >"$work/signer.pem"
  # Each self-signed certificate of the chain counts as a root it carries.
  cat "$system" >"$anchors" 2>/dev/null || : >"$anchors"
  [ ${#roots[@]} -eq 0 ] || cat "${roots[@]}" >>"$anchors"
  if ! why=$(verify_path -CAfile "$anchors" "${untrusted[@]}" "$work/signer.pem" 2>&1); then
    why=$(sed -n 's/^.*lookup: //p' <<<"$why" | head -n1)
    die "$what: the signing certificate does not lead to a root that it carries or that this system trusts (${why:-openssl refused it}): give the chain up to its root"
  fi
  # Of the carried roots, only the one the signer's path reaches is trusted.
  cat "$system" >"$trusted" 2>/dev/null || : >"$trusted"
  for part in "${roots[@]}"; do
    { cat "$system" 2>/dev/null || :; cat "$part"; } >"$anchors"
    ! verify_path -CAfile "$anchors" "${untrusted[@]}" "$work/signer.pem" >/dev/null 2>&1 ||
      cat "$part" >>"$trusted"
  done
  for part in "${parts[@]}"; do
    verify_path -no_check_time -CAfile "$trusted" "${untrusted[@]}" "$part" >/dev/null 2>&1 ||
      die "$what: it also carries a certificate that leads to no trusted root ($(openssl x509 -in "$part" \
          -noout -subject -nameopt compat | sed 's/^subject=//' | LC_ALL=C tr -d '\000-\037\177')), for which" \
          "the verifier would refuse the release: $next"
  done
  rm -f "$work"/carried-*.pem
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
  secret_copy VELMOR_SIGN_PIN_FILE pin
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
  check_chain "$cert" "$VELMOR_SIGN_CERTS" VELMOR_SIGN_CERTS \
    "give it only the signing certificate and its chain up to the root"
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
# that verify.sh accepts, judged by the same code: a key file that
# carries extra certificates, say, never reaches dist/. Whom to trust is
# the verifier's choice, so the chain's own root counts as trusted here.
check_signed() {
  local signed=$1 unsigned=$2 judged=$work/judged status=0
  mkdir -p "$judged"
  release_py signature.authenticode judge "$signed" /etc/ssl/certs/ca-certificates.crt \
    /etc/ssl/certs/ca-certificates.crt "$judged" --carried-roots >"$work/judged.log" || status=$?
  # 5: sound, but its chain ends at a root that neither the system nor
  # the chain it carries holds.
  [ "$status" -ne 5 ] ||
    die "the signed file's certificate chain ends at a root that neither the system's roots nor the signing chain hold: add that root to the signing chain (the .pfx, or VELMOR_SIGN_CERTS)"
  [ "$status" -eq 0 ] ||
    die "the signed file would not verify: $(tail -n1 "$work/judged.log")"
  cmp -s "$judged/unsigned.exe" "$unsigned" ||
    die "the signed file is not exactly the build plus a signature"
}

# dist/BUILDINFO: what made the release, for verify.sh to rebuild it with
# (see release/README.md); $work/toolchain.lines holds the toolchain part,
# found where the build ran.
write_record() {
  local unsigned=$1 released=$2 toolchain=$3
  {
    echo "# How Velmor.exe was built; release/verify.sh rebuilds it from this."
    echo "commit: $commit"
    # Always the commit's files alone (older records may say "uncommitted
    # changes", which the verifier still reads).
    echo "tree: clean"
    echo "toolchain: $toolchain"
    cat "$work/toolchain.lines"
    echo "unsigned-size: $(stat -c %s "$unsigned")"
    echo "unsigned-sha256: $(sha256 "$unsigned")"
    echo "released-sha256: $(sha256 "$released")"
  } >"$work/out/BUILDINFO"
  if grep -q '^unpackaged: ' "$work/out/BUILDINFO"; then
    echo "warning: the build used files of no Debian package, which a verifier cannot install:" \
         "$(key_values "$work/out/BUILDINFO" unpackaged | head -n3 | tr '\n' ' ')"
  fi
}

# Builds the commit's files with this machine's tools (--here) or the
# canonical toolchain, sets exe and leaves the record's toolchain lines in
# $work/toolchain.lines.
build_release() {
  local why status=0
  why=$(commit_files "$root" "$commit" "$work/src") || die "$why"
  if [ "$here" -eq 1 ]; then
    step "building commit ${commit:0:12} with this machine's toolchain"
    exe=$(build_here "$work") || die "the build failed (its last lines are above)"
    toolchain_lines "$work" >"$work/toolchain.lines"
    step_done "built"
    return
  fi
  why=$(canonical_build "$work" "$root/release/toolchain" "$mirror") || status=$?
  case $status in
    0) ;;
    "$refused_unserved")
      cannot "the canonical toolchain (release/toolchain) cannot be had: $(clean_root_refusal "$work"); or move the pin with release/toolchain.sh update" ;;
    "$refused_here")
      cannot "no clean root for the canonical toolchain can be made here: $(clean_root_refusal "$work"); release/publish.sh --here builds with this machine's toolchain instead" ;;
    *) die "${why:-the build failed (its last lines are above)}" ;;
  esac
  exe=$work/build/Velmor.exe
  unpinned=$(unpinned_packages "$root/release/toolchain" "$work/toolchain.lines")
  [ -z "$unpinned" ] ||
    die "the canonical build used packages that release/toolchain does not pin at these versions: $unpinned (move the pin with release/toolchain.sh update)"
}

# One line to stderr, naming the script, then exit 2: this machine cannot
# do it, the release itself is not at fault.
cannot() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 2
}

# Into dist/: each file copied next to its place, then renamed over it,
# the sums last.
publish() {
  local out=$1 dist=$root/dist name line
  mkdir -p "$dist"
  (cd "$out" && sha256sum Velmor.exe BUILDINFO) >"$out/SHA256SUMS"
  # Read back as the check page and verify.sh --sums read it: a file that
  # they would refuse is never published.
  line=$(release_py record.downloads sums "$out/SHA256SUMS" "$out/Velmor.exe") ||
    die "the SHA256SUMS written does not read back as naming Velmor.exe: ${line:-it cannot be read}"
  for name in $published; do cp "$out/$name" "$dist/.$name.partial"; done
  for name in $published; do mv -f "$dist/.$name.partial" "$dist/$name"; done
}

published="Velmor.exe BUILDINFO SHA256SUMS"

cleanup() {
  rm -rf "$work"
  local name
  for name in $published; do rm -f "$root/dist/.$name.partial"; done
}

# The commit to release, in full. A release is exactly a commit: changes the
# tree holds that it lacks (untracked files that are not ignored too) would
# not be in it, so they stop the release unless --allow-dirty says to leave
# them out. Ignored files (build/, out/, dist/) never count: they are not
# part of the commit either.
release_commit() {
  local changes why
  left_out=""
  # git's own reason where it refuses the checkout (one owned by another user).
  why=$(git_refusal "$root") || [ -z "$why" ] || cannot "git refuses the checkout $root: $why"
  commit=$(git -C "$root" rev-parse -q --verify 'HEAD^{commit}' 2>/dev/null) ||
    cannot "$root is not a git checkout with a commit: a release is built from a commit's files; clone the repository and publish from there"
  changes=$(tree_changes "$root") ||
    cannot "git status cannot read the tree in $root, so what the release would leave out is unknown"
  [ -n "$changes" ] || return 0
  [ "$allow_dirty" -eq 1 ] ||
    cannot "the tree has changes that commit ${commit:0:12} lacks, which would not be in the release: $(changes_line "$changes"); commit them, or give --allow-dirty to publish the commit without them"
  left_out="changes that commit ${commit:0:12} lacks: $(changes_line "$changes")"
}

main() {
  read_options "$@"
  "$root/scripts/deps.sh" build release
  local mode exe url unpinned commit left_out
  release_commit
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-release-XXXXXX")
  trap cleanup EXIT
  mode=$(signing_mode)
  check_timestamp_url
  case $mode in
    pkcs12) check_pkcs12 ;;
    pkcs11) check_pkcs11 ;;
  esac
  echo "Releasing commit ${commit:0:12}"
  [ -z "$left_out" ] || echo "Left out (--allow-dirty): $left_out"
  if [ "$here" -eq 1 ]; then
    echo "Toolchain: this machine's (--here)"
  else
    echo "Toolchain: canonical, Debian $(toolchain_suite "$root/release/toolchain") with the versions release/toolchain pins"
  fi
  build_release
  url=$(app_url "$work")
  echo "Built:  $(describe_file "$exe")"
  mkdir -p "$work/out"
  if [ "$mode" = none ]; then
    echo "Unsigned: no signing configured (VELMOR_SIGN_PKCS12 or VELMOR_SIGN_PKCS11_MODULE)"
    cp "$exe" "$work/out/Velmor.exe"
  else
    [ -n "${VELMOR_TIMESTAMP_URL:-}" ] ||
      echo "warning: VELMOR_TIMESTAMP_URL is not set: the signature will stop being valid when the certificate expires"
    step "signing${VELMOR_TIMESTAMP_URL:+, and time-stamping with $VELMOR_TIMESTAMP_URL}"
    sign "$exe" "$work/out/Velmor.exe" "$url" "$mode"
    step_done "signed"
    check_signed "$work/out/Velmor.exe" "$exe"
    echo "Signed: $(describe_file "$work/out/Velmor.exe")${VELMOR_TIMESTAMP_URL:+, timestamped by $VELMOR_TIMESTAMP_URL}"
  fi
  write_record "$exe" "$work/out/Velmor.exe" "$([ "$here" -eq 1 ] && echo here || echo canonical)"
  publish "$work/out"
  echo "Released dist/Velmor.exe, dist/BUILDINFO and dist/SHA256SUMS"
}

usage_head="usage: release/publish.sh [--here] [--mirror URL] [--allow-dirty]
Builds, signs when VELMOR_SIGN_* is set (see release/README.md), and writes
dist/Velmor.exe, dist/BUILDINFO and dist/SHA256SUMS."
options=(
  "--here||flag|here|build with this machine's toolchain, not the canonical one in a clean root"
  "--mirror|URL|word|mirror|the Debian mirror the canonical root comes from (e.g. a snapshot)"
  "--allow-dirty||flag|allow_dirty|publish HEAD's commit although the tree has changes it leaves out"
)

usage() {
  options_usage
}

main "$@"
