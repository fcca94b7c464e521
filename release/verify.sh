#!/usr/bin/env bash
# Checks that a Velmor.exe is exactly what this checkout builds, plus (when
# it is signed) a valid Authenticode signature of the one form publish.sh
# makes. A signed file's form, digest and signature are judged first
# (release/lib/signature/authenticode.py), before its record is read, so a changed one is
# refused whatever its record claims and costs no rebuild. Then the program
# is rebuilt in a fresh folder and compared byte for byte with the file, its
# signature taken off. Ends with one verdict line; exits 0 only for this
# source's build, signed validly or not signed at all.
#
#   release/verify.sh FILE [options]    (--help lists them)
#
# --ca names the root(s) to trust instead of the system's; it also vouches
# for the time-stamping server unless --tsa-ca names another file.
#
# The release's build record (BUILDINFO beside FILE, or --buildinfo) names
# the commit and the Debian packages that built it; one not of the form
# publish.sh writes is refused (BAD RECORD) before any of it is used. The
# commit is rebuilt from this checkout's git objects, here when this machine
# has exactly the recorded packages, else (or with --clean-root) in a clean
# root of the recorded Debian release holding exactly those versions, made
# from this machine's Debian mirror or --mirror URL. A line before the
# verdict says where the record's hashes are not this file's. When no such rebuild
# can be made here it ends with CANNOT VERIFY HERE and exit 2: a toolchain
# that differs never makes a file look tampered with.
#
# --sums SUMS says first, in one line, whether SHA256SUMS names this very
# file (release/lib/record/downloads.py, by the rule the check page reads too); the
# verdict stays the rebuild's or the attestations'. A signed file's signer is
# compared with the publisher that release/publisher names: a sound
# signature by anyone else is UNTRUSTED SIGNATURE.
#
# --attestations DIR checks rebuilders' signed statements (release/attest.sh)
# against the allowed_signers FILE and sums them up before the verdict,
# which they never change. --attestations-only checks them alone, with no
# rebuild and no compiler: ATTESTED when K (default 1) distinct allowed keys
# attest this very file and none attests another build of its commit.

# The variables of the options' table are set by read_options.
# shellcheck disable=SC2154
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/lib/common/release_lib.sh
. "$root/release/lib/common/release_lib.sh"
system_roots=/etc/ssl/certs/ca-certificates.crt

usage_head="usage: release/verify.sh FILE [options]
Is FILE exactly this source's build, plus a valid signature? The last line is the verdict."
options=(
  "--ca|PEM|file|ca|trust these roots for the signer instead of the system's"
  "--tsa-ca|PEM|file|tsa_ca|trust these for the time-stamping server (default: --ca's)"
  "$buildinfo_option"
  "--sums|SUMS|file|sums|first say whether SHA256SUMS (published beside FILE) names FILE"
  "--clean-root||flag|clean_root|rebuild in a clean root even where this machine has the toolchain"
  "--mirror|URL|word|mirror|the Debian mirror the clean root comes from (e.g. a snapshot)"
  "--attestations|DIR|file|attestations|also check rebuilders' attestations in DIR (this clone's
attestations, before its first, are that state, not a mistake)"
  "--signers|FILE|file|signers|an OpenSSH allowed_signers file, NAME KEYTYPE KEY a line
(default: this checkout's release/allowed_signers)"
  "--need|K|word|need|distinct allowed keys that must attest FILE (default 1)"
  "--attestations-only||flag|only|check the attestations alone: no rebuild, no compiler"
  "--result|FILE|file|result|on VERIFIED or UNSIGNED (or UNTRUSTED SIGNATURE), write what the
rebuild showed to FILE (key: value lines: verdict, commit, both
sha256s, rebuilt, publisher)"
)
operand='file'
needed=(file)

usage() {
  options_usage
}

# read_options calls it, for each --need.
# shellcheck disable=SC2317
check_value_need() {
  need_in_range "$1" ||
    wrong "--need takes $(lib_said need-range "least=$(lib_data MIN_NEED)" "most=$(lib_data MAX_NEED)")"
}

parse_args() {
  read_options "$@"
  need=${need:-1}
  [ -n "$attestations" ] || [ -z "$signers" ] || wrong "--signers goes with --attestations DIR"
  [ "$only" -eq 0 ] || [ -n "$attestations" ] || wrong "--attestations-only needs --attestations DIR"
  [ "$only" -eq 0 ] || [ -z "$result" ] || wrong "--result goes with a rebuild, not --attestations-only"
  # The project keeps the keys whose attestations count beside this tool.
  [ -z "$attestations" ] || signers=${signers:-$root/release/allowed_signers}
  option_files
}

# The files the options name, before anything runs or reads them: each a
# regular file (links followed) under its cap, or a folder where a folder
# is asked for. A FIFO nobody writes, or a device such as /dev/zero, would
# otherwise hang a reader; what is wrong is a mistake in the command line.
option_files() {
  option_file FILE "$file" MAX_PROGRAM
  [ -z "$ca" ] || option_file --ca "$ca" MAX_CA_FILE
  [ -z "$tsa_ca" ] || option_file --tsa-ca "$tsa_ca" MAX_CA_FILE
  [ -z "$buildinfo" ] || option_file --buildinfo "$buildinfo" MAX_RECORD
  [ -z "$signers" ] || option_file --signers "$signers" MAX_SIGNERS_FILE
  [ -z "$sums" ] || option_file --sums "$sums" MAX_PROGRAM
  # This clone's own attestations folder exists only once a first
  # attestation is committed: until then its absence is the answer.
  [ -z "$attestations" ] || own_attestations ||
    option_file --attestations "$attestations" folder
}

own_attestations() {
  [ ! -e "$attestations" ] && [ ! -L "$attestations" ] &&
    [ "$(realpath -m -- "$attestations")" = "$(realpath -m -- "$root/attestations")" ]
}

# A file given in the wrong place (SHA256SUMS as --buildinfo, say) is told
# by what it looks like, before anything reads it as what it is not.
mixups() {
  mixup FILE program "$file"
  [ -z "$sums" ] || mixup --sums sums "$sums"
  [ -z "$buildinfo" ] || mixup --buildinfo buildinfo "$buildinfo"
  [ -z "$signers" ] || mixup --signers signers "$signers"
}

mixup() {
  local why
  why=$(release_py record.downloads mixup "$2" "$3") && return 0
  echo "verify.sh: $1: ${why:-it cannot be read}" >&2
  exit 2
}

# The one line of --sums.
sums_line() {
  [ -z "$sums" ] || release_py record.downloads sums "$sums" "$file" || true
}

# What the command line names, once the tools are there.
check_args() {
  local why pem
  mixups
  if [ -n "$signers" ]; then
    why=$(release_py attest.attestations signers "$signers") ||
      die "--signers $(shown "$signers"): ${why:-it cannot be read}"
  fi
  # Where no option names them, the roots are the system's, and the judge
  # says so rather than name an option that was not given.
  judge_flags=()
  [ -n "$ca" ] || judge_flags+=(--system-ca)
  [ -n "$tsa_ca$ca" ] || judge_flags+=(--system-tsa-ca)
  ca=${ca:-$system_roots}
  tsa_ca=${tsa_ca:-$ca}
  # Only a rebuild's signature check reads them (and needs openssl).
  [ "$only" -eq 0 ] || return 0
  for pem in "$ca" "$tsa_ca"; do
    openssl x509 -in "$pem" -noout 2>/dev/null || die "no PEM certificate in $(shown "$pem")"
  done
}

# Ends the run with CANNOT VERIFY HERE for FACT, given its NAME=VALUE
# facts: common/decide.py words the verdict and gives its exit code.
cannot_verify() {
  local status=0
  release_py common.decide cannot "$@" || status=$?
  exit "$status"
}

# Judges FILE's form and signature before anything else: prints who signed
# it and when, and sets state to signed, untrusted (sound, but under a root
# not trusted: its verdict comes last, once the record and the rebuild were
# judged) or unsigned; a refused file ends the run with the judge's
# verdict and its exit code. The judge leaves the file with its signature
# taken off in $work/unsigned.exe, the signer's name in $work/signer and,
# when untrusted, the verdict's reason in $work/untrusted.
judge_file() {
  local status=0
  release_py signature.authenticode judge "$file" "$ca" "$tsa_ca" "$work" \
    "${judge_flags[@]}" || status=$?
  case $status in
    0) state=signed; compare_publisher ;;
    5) state=untrusted; compare_publisher ;;
    3) state=unsigned publisher="not signed" ;;
    *) exit "$status" ;;
  esac
}

# Whether the sound signature is the named publisher's: another signer's
# ends the run, before any rebuild, with the verdict publisher.py says.
compare_publisher() {
  release_py signature.publisher compare "$file" --standing "$work/publisher" || exit $?
  publisher=$(cat "$work/publisher")
}

# The build record: --buildinfo, else BUILDINFO beside the file, else none
# (a release made before records). A downloaded record is outside input:
# buildinfo.py refuses any but the form publish.sh writes before a value
# of it is used, so what is read from it below is plain, bounded text.
find_record() {
  record=$buildinfo
  [ -n "$record" ] || [ ! -f "$(dirname "$file")/BUILDINFO" ] || record=$(dirname "$file")/BUILDINFO
  # It prints the verdict (BAD RECORD, or CANNOT VERIFY HERE) when it refuses.
  [ -z "$record" ] || release_py record.buildinfo check "$record" || exit $?
}

# find_record, its refusal told in a line rather than as the verdict.
record_or_line() {
  record=$buildinfo
  [ -n "$record" ] || [ ! -f "$(dirname "$file")/BUILDINFO" ] || record=$(dirname "$file")/BUILDINFO
  [ -z "$record" ] || release_py record.buildinfo check --as-line "$record" || record=""
}

# The record names the file it was written for: a line for each of its
# hashes that is not this file's (with its signature taken off, for
# unsigned-sha256). The verdict still comes from the signature and the
# rebuild; the line tells why a record and a file do not go together.
# record/buildinfo.py says those lines, from the rules file's rows.
compare_record() {
  local released unsigned
  released=$(sha256 "$file")
  unsigned=$released
  [ "$state" = unsigned ] || unsigned=$(sha256 "$work/unsigned.exe")
  release_py record.buildinfo hashes "$record" "$released" "$unsigned" || exit $?
}

record_value() {
  key_value "$record" "$1"
}

# The record's NAME=VERSION lines, one a line.
recorded_packages() {
  key_values "$record" package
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

# The record's commit, written from this checkout's git objects into
# $work/src whatever the working tree holds, the same way publish.sh takes it.
recorded_source() {
  commit=$(record_value commit)
  checkout_readable
  git -C "$root" cat-file -e "$commit^{commit}" 2>/dev/null ||
    cannot_verify no-commit "commit=$commit"
  commit_source
}

# git may refuse the whole checkout (one owned by another user): its own
# reason is the verdict's, not a missing commit's.
checkout_readable() {
  local why
  why=$(git_refusal "$root") || [ -z "$why" ] || cannot_verify git-refuses "git=$why"
}

commit_source() {
  local why
  why=$(commit_files "$root" "$commit" "$work/src") || cannot_verify told "reason=$why"
  source="commit ${commit:0:12}"
}

# Rebuilds the record's commit with the record's toolchain and sets exe.
rebuild_recorded() {
  local differences suite rootdir release
  recorded_source
  differences=$(toolchain_differences)
  if [ -z "$differences" ] && [ "$clean_root" -eq 0 ]; then
    here_line
    tree_note
    step "rebuilding $source here"
    exe=$(build_here "$work") || rebuild_failed
    step_done "rebuilt"
    return
  fi
  [ "$(machine_arch)" = "$(record_value architecture)" ] ||
    cannot_verify architecture "recorded=$(record_value architecture)" "here=$(machine_arch)"
  suite=$(record_value debian | sed 's/^.* (\([a-z0-9-]*\))$/\1/')
  echo "Toolchain: the recorded one, in a clean root of Debian $suite with the recorded package versions"
  # shellcheck disable=SC2001  # a prefix on every line
  sed 's/^/  because /' <<<"${differences:---clean-root asked for it}"
  tree_note
  clean_root_of "$suite"
  # The root is of the recorded suite as the mirror serves it now: its
  # point release may be a later one than the record's.
  release="$(cat "$rootdir/etc/debian_version" 2>/dev/null || echo unknown) ($suite)"
  how="in a clean root of Debian $release with the recorded package versions$(
    [ "$release" = "$(record_value debian)" ] || echo " (the release was built on Debian $(record_value debian))")"
  echo "Rebuilding $source $how"
  build_in_clean_root "$rootdir"
}

# The packages decide the bytes, so another point release of the same
# Debian release rebuilds here too; the line names both.
here_line() {
  local here recorded
  here=$(debian_release) recorded=$(record_value debian)
  if [ "$here" = "$recorded" ]; then
    how="here: this machine has the recorded Debian $here toolchain"
  else
    how="here: this machine has the recorded toolchain, on Debian $here (the release was built on Debian $recorded)"
  fi
  echo "Rebuilding $source $how"
}

tree_note() {
  [ "$(record_value tree)" = clean ] ||
    echo "Note: the record says the release was built with uncommitted changes; a rebuild of its commit alone may differ"
}

rebuild_failed() {
  cannot_verify rebuild-failed
}

machine_arch() {
  dpkg --print-architecture 2>/dev/null || uname -m
}

# Makes (or reuses) a root of Debian SUITE holding exactly the recorded
# package versions (configuring also needs Python) and sets rootdir; or
# ends the run with CANNOT VERIFY HERE, why it cannot make one the reason.
clean_root_of() {
  local suite=$1 status=0 why
  rootdir=$(clean_root "$work" "$record" "$suite" "$mirror") || status=$?
  if [ "$status" -ne 0 ] && why=$(clean_root_refusal "$work"); then
    cannot_verify told "reason=$why"
  fi
  [ "$status" -eq 0 ] || cannot_verify no-clean-root "suite=$suite"
}

# Builds $work/src in the clean root ROOT and sets exe.
build_in_clean_root() {
  step "rebuilding $source in the clean root"
  "$root/release/cleanroot.sh" run "$1" --bind "$work:/velmor" -- \
    bash -c "$(build_command /velmor)" >"$work/build.log" 2>&1 ||
    { tail -n 20 "$work/build.log" >&2; rebuild_failed; }
  step_done "rebuilt"
  exe=$work/build/Velmor.exe
}

# How the verified commit stands to this checkout, without fetching: a
# file built from an older commit may lack fixes that a newer release has.
commit_standing() {
  local head n holders
  head=$(git -C "$root" rev-parse -q --verify HEAD) || { echo "Commit:   this checkout has no HEAD"; return; }
  if [ "$commit" = "$head" ]; then
    echo "Commit:   ${commit:0:12} is this checkout's HEAD"
  elif git -C "$root" merge-base --is-ancestor "$commit" "$head"; then
    n=$(git -C "$root" rev-list --count "$commit..$head")
    echo "Commit:   ${commit:0:12} is $n commit$([ "$n" -eq 1 ] || echo s) behind this checkout's HEAD (${head:0:12})$(newer_release "$head" "$n")"
  elif git -C "$root" merge-base --is-ancestor "$head" "$commit"; then
    n=$(git -C "$root" rev-list --count "$head..$commit")
    echo "Commit:   ${commit:0:12} is $n commit$([ "$n" -eq 1 ] || echo s) ahead of this checkout's HEAD (${head:0:12})"
  else
    holders=$(git -C "$root" for-each-ref --contains "$commit" --format='%(refname:short)' refs/heads refs/tags | head -n3 | paste -sd, -)
    if [ -n "$holders" ]; then
      echo "Commit:   ${commit:0:12} is not on this checkout's HEAD (${head:0:12}); held by ${holders//,/, }"
    else
      echo "Commit:   ${commit:0:12} is held by no local branch or tag"
    fi
  fi
}

# Whether the later commits on HEAD's history change what a release is
# built from: attestations, signers, the publisher, the check page, the
# documentation and the tests do not, so commits of only those mean no newer release.
newer_release() {
  local n
  n=$(git -C "$root" rev-list --count "$commit..$1" -- . ':!attestations/' \
        ':!release/allowed_signers' ':!release/publisher' ':!release/check.html' \
        ':!release/lib/page/check-page.html' ':!*.md' ':!tests/')
  if [ "$n" -gt 0 ]; then
    echo ": a newer release may exist"
  else
    echo ", which change$([ "$2" -ne 1 ] || echo s) only attestations, signers, the publisher, the check page, documentation or tests"
  fi
}

# The attestations in $attestations, a line each and a sum; with
# --attestations-only, their verdict ends the run (the record's hashes are
# compared with the file there, as compare_record does after a rebuild).
check_attestations() {
  local args=(--need "$need")
  [ -z "$commit" ] || args+=(--commit "$commit")
  if [ "$only" -eq 1 ]; then
    args+=(--only)
    [ -z "$record" ] || args+=(--recorded-released "$(record_value released-sha256)"
                              --recorded-unsigned "$(record_value unsigned-sha256)")
  fi
  release_py attest.attestations check "${args[@]}" "$file" "$attestations" "$signers"
}

attestations_only() {
  local commit="" status=0
  echo "Checking $(shown "$file"): $(describe_file "$file")"
  echo "Not rebuilt: only the attestations are checked"
  sums_line
  # The project's list naming nobody yet decides the verdict before any
  # other file is read, as on the check page: a record it cannot read is
  # then a line, not the verdict.
  if [ "$(release_py attest.attestations signers --state "$signers")" = no-rebuilder ]; then
    record_or_line
  else
    find_record
  fi
  [ -z "$record" ] || commit=$(record_value commit)
  # It ends with the verdict and its exit code, its own failure too.
  check_attestations || status=$?
  exit "$status"
}

main() {
  parse_args "$@"
  if [ "$only" -eq 1 ]; then check_tools attest; else check_tools verify; fi
  check_args
  [ "$only" -eq 0 ] || attestations_only
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-verify-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  local source how commit="" publisher=""
  echo "Checking $(shown "$file"): $(describe_file "$file")"
  sums_line
  # A signed file's form, digest and signature need no rebuild and no
  # record: a changed one is refused whatever its record claims.
  judge_file
  find_record
  [ -z "$record" ] || compare_record
  if [ -n "$record" ]; then
    rebuild_recorded
  else
    # A release made before records: this checkout's HEAD is rebuilt, as
    # publish.sh builds a commit, from its objects alone.
    checkout_readable
    commit=$(git -C "$root" rev-parse -q --verify 'HEAD^{commit}' 2>/dev/null) ||
      cannot_verify no-record "program=$file"
    commit_source
    how="here, this checkout's HEAD"
    echo "Rebuilding $source $how"
    echo "Toolchain: not checked: no build record (BUILDINFO) beside $(shown "$file"), as for releases made" \
         "before records; with another compiler than the release's the rebuild differs"
    [ -z "$(tree_changes "$root" 2>/dev/null)" ] ||
      echo "Note: the working tree's changes to that commit are not in the rebuild: check out the released commit"
    [ "$clean_root" -eq 0 ] || cannot_verify clean-root-no-record
    step "rebuilding $source here"
    exe=$(build_here "$work") || rebuild_failed
    step_done "rebuilt"
  fi
  echo "Rebuilt:  $(describe_file "$exe")"
  [ -z "$commit" ] || commit_standing
  [ -z "$attestations" ] || check_attestations || echo "Attestations: not checked (see above)"
  # The rebuild's comparison, its verdict and --result are one step's.
  local status=0
  release_py common.decide rebuilt "$state" "$file" "$exe" "$work" "$source" \
    ${result:+--result "$result" --commit "$commit" --how "$how" --publisher "$publisher"} ||
    status=$?
  exit "$status"
}

main "$@"
