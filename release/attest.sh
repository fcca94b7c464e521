#!/usr/bin/env bash
# A rebuilder's attestation of a release: verifies FILE by rebuilding its
# recorded commit in a clean root and, only when that gives VERIFIED or
# UNSIGNED, writes DIR/COMMIT/NAME/statement (the hashes the rebuild
# confirmed) and statement.sig, an SSH signature of it in the namespace
# velmor-release. Anyone with the signers' public keys can check it
# offline (verify.sh --attestations, or ssh-keygen -Y verify).
#
#   release/attest.sh FILE --key SSH_KEY --name NAME [--out DIR] [--ca PEM]
#                     [--tsa-ca PEM] [--buildinfo PATH] [--replace]
#
# DIR defaults to attestations/ beside FILE. An attestation already there
# for the same commit and name (one committed already, say) is kept: only
# --replace writes over it. The key stays where it is: it
# reaches ssh-keygen only as the name of its file.
#
# Adding a rebuilder to release/allowed_signers, who first proves that they
# hold their key (namespace velmor-release-key):
#   release/attest.sh challenge CHALLENGE                      (the maintainer)
#   release/attest.sh prove CHALLENGE --key SSH_KEY            (the rebuilder)
#   release/attest.sh check-proof CHALLENGE --name NAME --pub KEY.pub

# The variables of the options' table are set by read_options
# (and name, which shellcheck takes for toolchain_packages' loop variable).
# shellcheck disable=SC2154,SC2031
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/lib/common/release_lib.sh
. "$root/release/lib/common/release_lib.sh"

usage_head="usage: release/attest.sh FILE --key SSH_KEY --name NAME [options]
Rebuilds FILE's recorded commit in a clean root (verify.sh --clean-root) and, only
when that confirms it, writes DIR/COMMIT/NAME/statement and its SSH signature."
attest_options=(
  "--key|SSH_KEY|file|key|the private key to sign with (it reaches ssh-keygen as a file name)"
  "--name|NAME|word|name|your name in signers files: $(lib_said name-form)"
  "--out|DIR|file|out|where attestations go (default: attestations/ beside FILE)"
  "--ca|PEM|file|trust[]|trust these roots for the signer instead of the system's"
  "--tsa-ca|PEM|file|trust[]|trust these for the time-stamping server (default: --ca's)"
  "$buildinfo_option"
  "--replace||flag|replace|write over an attestation of the same commit and name in DIR"
)
options=("${attest_options[@]}")
operand='file'
needed=(file key name)
# The options of the three steps of adding a rebuilder, by step.
prove_options=("--key|SSH_KEY|file|key|the private key to sign with")
check_proof_options=("--name|NAME|word|name|the rebuilder's name"
                     "--pub|KEY.pub|file|pub|the rebuilder's public key file")
usage_tail="
Adding a rebuilder to release/allowed_signers (release/README.md, Allowed signers):
  release/attest.sh challenge CHALLENGE
      the maintainer writes a fresh challenge to the new file CHALLENGE and sends it
  release/attest.sh prove CHALLENGE --key SSH_KEY
      the rebuilder signs it (CHALLENGE.sig) and sends that back with their .pub
  release/attest.sh check-proof CHALLENGE --name NAME --pub KEY.pub
      the maintainer checks the proof and gets the line to commit
(A FILE named like one of these commands is given as ./challenge.)"

# The whole usage, whichever table is being read.
usage() {
  local options=("${attest_options[@]}")
  options_usage
}

parse_args() {
  read_options "$@"
  # The name becomes a folder and an identity in signers files.
  local pattern
  pattern=$(lib_text name) || exit 2
  [[ $name =~ ^($pattern)$ ]] || wrong "--name: $(lib_said name-form) (it names a folder): $(shown "$name")"
  # What verify.sh would refuse, before anything is installed or run.
  option_file FILE "$file" MAX_PROGRAM
  local i
  for ((i = 0; i < ${#trust[@]}; i += 2)); do
    option_file "${trust[i]}" "${trust[i + 1]}" MAX_CA_FILE
  done
  [ -z "$buildinfo" ] || option_file --buildinfo "$buildinfo" MAX_RECORD
}

# What the command line names.
check_args() {
  [ -f "$key" ] || die "--key: no such file: $(shown "$key")"
  out=${out:-$(dirname "$file")/attestations}
  [ -n "$buildinfo" ] || buildinfo=$(dirname "$file")/BUILDINFO
  [ -f "$buildinfo" ] || die "an attestation names the release's commit: no build record at $(shown "$buildinfo") (give --buildinfo PATH)"
  # Before the rebuild, by the record's commit (one of its form); again
  # before writing, by the commit the rebuild confirmed.
  local commit pattern
  commit=$(key_value "$buildinfo" commit) && pattern=$(lib_text commit) || exit 2
  [[ $commit =~ ^($pattern)$ ]] || commit=""
  kept "$commit"
}

# An attestation of commit $1 by this name, already in DIR, is not replaced
# unasked: it may be the one the project has committed.
kept() {
  [ -n "$1" ] && [ "$replace" -eq 0 ] || return 0
  [ -e "$out/$1/$name/statement" ] || [ -e "$out/$1/$name/statement.sig" ] || return 0
  die "an attestation of commit ${1:0:12} by $name is already in $(shown "$out/$1/$name")/: give --replace to write over it"
}

# Whether ssh-keygen will be able to sign, found before the rebuild rather
# than after it: an agent that holds the key signs for it (ssh-keygen asks
# the agent first), a key without a passphrase needs nobody, and one with
# a passphrase needs a terminal to ask on, where it is asked for now, so
# that a wrong one stops the run here too.
check_key() {
  local fingerprint
  [ -r "$key" ] || die "--key: $(shown "$key") cannot be read by you: give a key file of your own"
  fingerprint=$(ssh-keygen -l -f "$key" 2>/dev/null </dev/null | awk '{print $2}') || true
  [ -n "$fingerprint" ] ||
    die "--key: $(shown "$key") is not an SSH key: give your private key file (e.g. ~/.ssh/id_ed25519)"
  if [ -n "${SSH_AUTH_SOCK:-}" ] &&
     ssh-add -l 2>/dev/null </dev/null | awk '{print $2}' | grep -qxF -- "$fingerprint"; then
    return 0
  fi
  ! ssh-keygen -y -P "" -f "$key" >/dev/null 2>&1 </dev/null || return 0
  if { : </dev/tty; } 2>/dev/null; then
    ssh-keygen -y -f "$key" >/dev/null </dev/null ||
      die "--key: ssh-keygen could not read $(shown "$key") with that passphrase"
    return 0
  fi
  die "--key: $(shown "$key") has a passphrase, no ssh-agent holds it and no terminal can ask for it:" \
      "start an agent and add the key (eval \"\$(ssh-agent)\"; ssh-add $(shown "$key")), then run again"
}

# This machine's system, as printable ASCII.
system_name() {
  local pretty
  pretty=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}") || true
  printf '%s' "${pretty:-$(uname -sr)}" | LC_ALL=C tr -cd ' -~' | cut -c1-200
}

# The three steps of adding a rebuilder: a command, then CHALLENGE, then
# options; nothing is rebuilt.
key_proof() {
  local command=$1 challenge key name pub options=() operand=challenge options_command=$1
  local needed=(challenge)
  shift
  case $command in
    prove) options=("${prove_options[@]}") needed+=(key) ;;
    check-proof) options=("${check_proof_options[@]}") needed+=(name pub) ;;
  esac
  read_options "$@"
  "$root/scripts/deps.sh" attest
  case $command in
    challenge)
      [ ! -e "$challenge" ] || die "challenge: $(shown "$challenge") exists: a challenge is made fresh, name a new file"
      release_py attest.keyproof challenge "$challenge" ;;
    prove)
      [ -f "$key" ] || die "--key: no such file: $(shown "$key")"
      [ -f "$challenge" ] || die "prove: no such file: $(shown "$challenge")"
      rm -f "$challenge.sig"
      ssh-keygen -q -Y sign -f "$key" -n "$(lib_data proof_namespace)" "$challenge" </dev/null ||
        die "ssh-keygen could not sign with $(shown "$key")"
      echo "Proof: $(shown "$challenge").sig; send it to the maintainer with your public key file (.pub), never the private key" ;;
    check-proof)
      release_py attest.keyproof proof "$challenge" "$name" "$pub" ;;
  esac
}

main() {
  case ${1:-} in
    challenge|prove|check-proof) key_proof "$@"; return ;;
  esac
  parse_args "$@"
  check_tools verify attest
  check_args
  check_key
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-attest-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  local status=0 verdict commit folder why
  # verify.sh writes what the rebuild showed to the result file; its
  # report is for the person.
  "$root/release/verify.sh" "$file" --clean-root --buildinfo "$buildinfo" "${trust[@]}" \
    --result "$work/result" || status=$?
  # Whether that confirms the file is decide.py's (a sound signature under
  # a root not trusted here is attested by no one until its root is given).
  why=$(release_py common.decide attestable "$work/result" "$status") || die "not attested: $why"
  verdict=$(result_value verdict)
  commit=$(result_value commit)
  # The statement's own check refuses any value not of its form.
  release_py attest.attestations statement "commit=$commit" \
    "unsigned-sha256=$(result_value unsigned-sha256)" \
    "released-sha256=$(result_value released-sha256)" "verdict=$verdict" \
    "rebuilt=$(result_value rebuilt)" "system=$(system_name)" \
    "date=$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$work/statement"
  ssh-keygen -q -Y sign -f "$key" -n "$(lib_data namespace)" "$work/statement" </dev/null ||
    die "ssh-keygen could not sign with $key"
  kept "$commit"
  folder=$out/$commit/$name
  mkdir -p "$folder"
  # Each file is renamed into place, so a reader never sees half of one.
  cp "$work/statement" "$folder/.statement.partial"
  cp "$work/statement.sig" "$folder/.statement.sig.partial"
  mv -f "$folder/.statement.partial" "$folder/statement"
  mv -f "$folder/.statement.sig.partial" "$folder/statement.sig"
  echo "Attested: $folder/statement and statement.sig ($verdict, commit ${commit:0:12})"
  # What to do with it, as the manual's "Sending an attestation" says.
  echo "Send it: commit the folder as attestations/$commit/$name/ in a clone of the project's repository"
  echo "  and send that commit the way the project takes contributions (release/README.md, \"Sending an attestation\");"
  echo "  with your public key (the .pub beside $(shown "$key")) and the name $name, if release/allowed_signers does not list you yet,"
  echo "  and then the proof that you hold that key: sign the maintainer's challenge with"
  echo "  release/attest.sh prove CHALLENGE --key $(shown "$key") and send back CHALLENGE.sig (release/README.md, \"Adding a rebuilder\")"
}

# A value of verify.sh's --result file.
result_value() {
  key_value "$work/result" "$1"
}

main "$@"
