# shellcheck shell=bash
# Shared by publish.sh, verify.sh and attest.sh (sourced, not run): the
# commit's files and the clean build both of them compare, and short messages.

# The release room (release/): the Python tools are modules of its package,
# lib/, and run as such.
release_room=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# ROOM.TOOL ARGS...: runs release/lib/ROOM/TOOL.py as a module. -P keeps the
# working folder, which may hold downloaded files, off Python's path.
release_py() {
  local module=$1
  shift
  PYTHONPATH=$release_room python3 -P -m "lib.$module" "$@"
}

# A long step says on stderr when it starts, and how long it took when it
# ends; stdout keeps the report and the verdict.
step() {
  step_started=$(date +%s)
  echo "... $*" >&2
}

step_done() {
  echo "... $* in $(( $(date +%s) - step_started )) s" >&2
}

# One line to stderr, naming the script, then stop.
die() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 1
}

# A mistake in the command line: what is wrong, then the usage; exit 2.
wrong() {
  echo "$(basename "$0"): $*" >&2
  usage >&2
  exit 2
}

# The row of --buildinfo, which verify.sh and attest.sh both read.
# shellcheck disable=SC2034
buildinfo_option="--buildinfo|PATH|file|buildinfo|the release's build record (default: BUILDINFO beside FILE)"

# The command line of verify.sh, attest.sh or publish.sh, read before
# anything runs by the caller's table, its array "options": a row each,
# OPTION|VALUE|KIND|VARIABLE|HELP, where KIND is
#   flag  VARIABLE becomes 1 (else 0); it takes no VALUE
#   file  VARIABLE becomes the value, a file's name: one like an option is
#         told to be written ./NAME
#   word  VARIABLE becomes the value
# and a VARIABLE ending in [] gathers "OPTION VALUE" pairs in that array.
# A value never starts with "-", so an option left without its value is
# never taken for one. A function check_value_VARIABLE, where the caller
# has one, judges each value as it comes. The operand, where the caller
# names one in "operand" (its variable, upper-cased in the usage: FILE),
# may be given once. The variables the caller lists in "needed" (the
# operand's, an option's) must be given: "no FILE given", "no --key
# SSH_KEY given". Where the caller reads a command's options, naming it in
# "options_command", each mistake names that command first. -h or --help
# anywhere prints the usage and exits 0.
# shellcheck disable=SC2154  # options and usage_head are the caller's
read_options() {
  local o_arg o_row o_name o_value o_kind o_var o_help o_hint o_what=${options_command:+$options_command: }
  for o_arg in "$@"; do
    case $o_arg in -h|--help) usage; exit 0 ;; esac
  done
  [ -z "${operand:-}" ] || printf -v "$operand" '%s' ""
  for o_row in "${options[@]}"; do
    option_row "$o_row"
    case $o_var in
      *'[]') eval "${o_var%'[]'}=()" ;;
      *) if [ "$o_kind" = flag ]; then printf -v "$o_var" 0; else printf -v "$o_var" '%s' ""; fi ;;
    esac
  done
  while [ $# -gt 0 ]; do
    if [[ $1 != -* ]]; then
      [ -n "${operand:-}" ] || wrong "${o_what}it takes options only, not $(shown "$1")"
      [ -z "${!operand}" ] ||
        wrong "${o_what}one ${operand^^} only ($(shown "${!operand}"), then $(shown "$1"))"
      printf -v "$operand" '%s' "$1"
      shift
      continue
    fi
    o_kind=""
    for o_row in "${options[@]}"; do
      option_row "$o_row"
      [ "$o_name" = "$1" ] && break
      o_kind=""
    done
    case $o_kind in
      "") wrong "${o_what}unknown option $(shown "$1")" ;;
      flag) printf -v "$o_var" 1; shift; continue ;;
    esac
    [ $# -ge 2 ] || wrong "$o_what$1 needs a value"
    o_hint=""
    [ "$o_kind" != file ] || o_hint=" (write ./$(shown "$2") for a file of that name)"
    [[ $2 != -* ]] || wrong "$o_what$1 needs a value, not the option $(shown "$2")$o_hint"
    ! declare -F "check_value_${o_var%'[]'}" >/dev/null || "check_value_${o_var%'[]'}" "$2"
    case $o_var in
      *'[]') eval "${o_var%'[]'}"'+=("$1" "$2")' ;;
      *) printf -v "$o_var" '%s' "$2" ;;
    esac
    shift 2
  done
  local o_need
  for o_need in ${needed[@]+"${needed[@]}"}; do
    [ -z "${!o_need}" ] || continue
    [ "$o_need" != "${operand:-}" ] || wrong "${o_what}no ${operand^^} given"
    for o_row in "${options[@]}"; do
      option_row "$o_row"
      [ "$o_var" != "$o_need" ] || wrong "${o_what}no $o_name${o_value:+ $o_value} given"
    done
  done
}

# Sets o_name, o_value, o_kind, o_var and o_help from one row of a table of options.
option_row() {
  local o_rest=$1
  o_name=${o_rest%%|*} o_rest=${o_rest#*|}
  o_value=${o_rest%%|*} o_rest=${o_rest#*|}
  o_kind=${o_rest%%|*} o_rest=${o_rest#*|}
  o_var=${o_rest%%|*} o_help=${o_rest#*|}
}

# The usage the caller's table gives: its usage_head, a line for each
# option (a help of several lines is indented under its first) and -h,
# then its usage_tail.
# shellcheck disable=SC2154
options_usage() {
  local o_row o_name o_value o_kind o_var o_help o_width=10 o_left
  for o_row in "${options[@]}"; do
    option_row "$o_row"
    o_left="$o_name${o_value:+ $o_value}"
    [ ${#o_left} -le "$o_width" ] || o_width=${#o_left}
  done
  printf '%s\n' "$usage_head"
  for o_row in "${options[@]}" "-h, --help|||help|show this and exit"; do
    option_row "$o_row"
    printf '  %-*s  %s\n' "$o_width" "$o_name${o_value:+ $o_value}" "${o_help//$'\n'/$'\n'"$(printf '%*s' $((o_width + 4)) '')"}"
  done
  [ -z "${usage_tail:-}" ] || printf '%s\n' "$usage_tail"
}

# verify.sh and attest.sh change nothing on this machine unasked: the
# packages the JOBs need are only looked for, and what is missing ends the
# run with the command that installs it, as common/decide.py's verdict
# (CANNOT VERIFY HERE). Without Python no step can say a verdict: one line
# on stderr then says what to install (exit 2: this machine lacks it).
check_tools() {
  local missing status=2
  missing=$("$release_room/../scripts/deps.sh" --check "$@") && return 0
  if command -v python3 >/dev/null 2>&1; then
    release_py common.decide cannot missing "missing=${missing:-packages}" "jobs=$*" || status=$?
  else
    echo "$(basename "$0"): $(lib_said cannot-missing "missing=${missing:-packages}" "jobs=$*")" >&2
  fi
  exit "$status"
}

# git's own reason, on one line, when it refuses the checkout $1 as a whole:
# a clone owned by another user (after su, say) is "dubious ownership", and
# git names the safe.directory setting that lets it in. Nothing, and 0, when
# git reads it; 1 with nothing when it is no repository at all.
git_refusal() {
  local why
  why=$(git -C "$1" rev-parse --git-dir 2>&1 >/dev/null) && return 0
  case $why in
    *"dubious ownership"*)
      # Its lines joined; a control character in the path is dropped.
      sed 's/^fatal: //; s/^[[:space:]]*//; /^$/d' <<<"$why" | paste -sd' ' - |
        sed 's/ To add an exception/; to add an exception/' | LC_ALL=C tr -d '\000-\011\013-\037\177' ;;
  esac
  return 1
}

# Outside text (a name given on the command line, a downloaded file's) as
# common/text.py's shown() prints it: printable ASCII needs no escaping, and
# anything else goes to Python, which may not be installed yet before
# scripts/deps.sh runs; then it is left out. Bytes are judged as bytes.
shown() {
  local LC_ALL=C
  if [[ $1 != *[^[:print:]]* ]]; then
    printf '%s' "$1"
  else
    release_py common.text -- "$1" 2>/dev/null ||
      printf '(a name that is not printable ASCII)'
  fi
}

# A value of the rules file (a line "NAME": number, or "NAME": "text"),
# read without Python: verify.sh checks the files its options name before
# scripts/deps.sh runs.
lib_data() {
  local value
  value=$(sed -n "s/^ *\"$1\": \([0-9][0-9]*\|\"[a-z0-9-]*\"\),\{0,1\}$/\1/p" \
    "$release_room/lib/common/rules.json")
  if [[ $value =~ ^[0-9]+$ ]]; then
    echo "$value"
  elif [[ $value =~ ^\"([a-z0-9-]+)\"$ ]]; then
    echo "${BASH_REMATCH[1]}"
  else
    echo "release_lib.sh: rules.json has no $1" >&2
    return 1
  fi
}

# cleanroot.sh runs alone too, so what its callers share with it is there,
# in blocks taken as they stand: key_values FILE KEY and key_value FILE
# KEY, the one reader of "KEY: value" lines; and how it tells a refusal
# (refused_line, which begins the line of why, and the exit statuses
# refused_here and refused_unserved) and suite_form, a Debian suite's name.
cleanroot_block() {
  local block
  block=$(sed -n "/^# $1 {\$/,/^# $1 }\$/p" "$release_room/cleanroot.sh")
  [ -n "$block" ] || { echo "release_lib.sh: release/cleanroot.sh has no $1 block" >&2; return 1; }
  echo "$block"
}
eval "$(cleanroot_block "key-value reader")" && eval "$(cleanroot_block shared)" || return 1

# A text of the rules file (a line "NAME": "TEXT"): a pattern, for [[ =~ ]]
# (the patterns use only what Python, JavaScript and bash read alike), or a
# template. One that holds a backslash or a quote would need JSON's
# unescaping, so is not read.
lib_text() {
  local value
  value=$(sed -n "s/^ *\"$1\": \"\([^\"\\\\]*\)\",\{0,1\}$/\1/p" "$release_room/lib/common/rules.json")
  if [ -z "$value" ] || [[ $value == *$'\n'* ]]; then
    echo "release_lib.sh: rules.json has no text $1" >&2
    return 1
  fi
  echo "$value"
}

# lib_said NAME [KEY=VALUE...]: the rules file's template NAME (one text,
# no {n|one|many}), each {KEY} filled with its VALUE, as data.py's reason().
lib_said() {
  local text pair
  text=$(lib_text "$1") || return 1
  shift
  for pair in "$@"; do
    text=${text//"{${pair%%=*}}"/"${pair#*=}"}
  done
  printf '%s\n' "$text"
}

# Whether $1 is a number of signers needed, as cli.py's count reads it: of
# the rules file's form "need" (digits, no leading zero), from its MIN_NEED
# to MAX_NEED.
need_in_range() {
  local form least most
  form=$(lib_text need) && least=$(lib_data MIN_NEED) && most=$(lib_data MAX_NEED) || exit 2
  [[ $1 =~ ^($form)$ ]] && (( $1 >= least && $1 <= most ))
}

# OPTION PATH CAP (a rules.json limit, or "folder"): a usage error (the
# caller's wrong) unless PATH is what OPTION takes: a regular file (links
# followed) under its cap, or a folder. A FIFO nobody writes, or a device
# such as /dev/zero, would otherwise hang whatever reads it.
option_file() {
  local what="" cap size
  if [ ! -e "$2" ]; then
    what="no such ${3/#MAX_*/file}"
  elif [ "$3" = folder ]; then
    [ -d "$2" ] || what="$(kind_of "$2"), not a folder"
  elif [ ! -f "$2" ]; then
    what="$(kind_of "$2"), not a regular file"
  else
    cap=$(lib_data "$3") || exit 2
    size=$(stat -L -c %s -- "$2")
    [ "$size" -le "$cap" ] || what="it is $size bytes, over its cap of $(( cap >> 20 ? cap >> 20 : cap >> 10 )) $(
      (( cap >> 20 )) && echo MiB || echo KiB)"
  fi
  [ -z "$what" ] || wrong "$1: $what"
}

kind_of() {
  if [ -d "$1" ]; then echo "a folder"
  elif [ -p "$1" ]; then echo "a FIFO"
  elif [ -c "$1" ] || [ -b "$1" ]; then echo "a device"
  elif [ -S "$1" ]; then echo "a socket"
  elif [ -f "$1" ]; then echo "a file"
  else echo "not a file"
  fi
}

# What the tree holds that its commit lacks, as `git status` names them
# (" M FILE", "?? FILE", paths quoted where unusual), one a line: changes to
# tracked files and untracked files that are not ignored. A release is built
# from the commit's objects alone, so none of these would be in it.
tree_changes() {
  git -C "$1" -c core.quotePath=true status --porcelain --untracked-files=all
}

# The same on one line, for a message: the first few, and how many more.
changes_line() {
  awk '{ xy = substr($0, 1, 2); path = substr($0, 4)
         what = xy == "??" ? "untracked" : xy ~ /D/ ? "deleted" : xy ~ /R/ ? "renamed" : xy ~ /A/ ? "added" : "modified"
         if (NR <= 8) printf "%s%s (%s)", (NR > 1 ? ", " : ""), path, what }
       END { if (NR > 8) printf ", and %d more", NR - 8; print "" }' <<<"$1"
}

# Writes the files of commit $2, from the git objects of the checkout $1,
# into the new folder $3, exactly as the commit holds them. git archive and
# git checkout apply .gitattributes (export-subst, export-ignore, filters,
# line ends), so the blobs are written as they are instead, from
# git ls-tree and git cat-file, keeping the executable bit and symbolic
# links. publish.sh and verify.sh both build what this writes. Replacement
# refs are not followed: the commit is its id. The paths come from objects
# that may have been fetched from anyone, so none may leave the folder or
# pass through a link the commit makes. A submodule (its files are in
# another repository), a path of that kind or a missing object refuses the
# commit: one line says why, and it returns 1.
commit_files() {
  GIT_NO_REPLACE_OBJECTS=1 release_py record.commit_files "$1" "$2" "$3"
}

# A copy of the working tree in $work/src, for release/toolchain.sh, which
# compares builds of the tree before and after the pins move. Releases are
# built from a commit's objects (commit_files). A developer's build/ and
# dist/ are not part of the source.
copy_tree() {
  local root=$1 work=$2
  mkdir -p "$work/src"
  (cd "$root" && tar --exclude=./build --exclude=./.git --exclude=./dist -cf - .) |
    (cd "$work/src" && tar xf -)
}

# The canonical toolchain (release/toolchain): its Debian suite, and its
# NAME=VERSION pins one a line.
toolchain_suite() {
  key_value "$1" suite
}

toolchain_pins() {
  key_values "$1" package
}

# Makes (or reuses) a clean root of Debian SUITE holding exactly the
# package versions that FILE's "package: NAME=VERSION" lines pin (a build
# record or the canonical toolchain; configuring also needs Python), from
# MIRROR (none: this machine's), and prints its path. Its progress goes on
# to stderr, all it says into WORK/root.log; when it makes none, it returns
# cleanroot.sh's status (refused_here or refused_unserved where it refused),
# and clean_root_refusal may say why.
# shellcheck disable=SC2154  # refused_line is cleanroot.sh's shared block's
clean_root() {
  local work=$1 file=$2 suite=$3 mirror=$4 args=(--include python3) pin
  for pin in $(key_values "$file" package); do args+=(--pin "$pin"); done
  [ -z "$mirror" ] || args+=(--mirror "$mirror")
  { "$release_room/cleanroot.sh" template "$suite" "${args[@]}" 2>&1 >&3 |
      tee "$work/root.log" | sed "/^$refused_line/d" >&2; } 3>&1
}

# Why cleanroot.sh refused, from WORK/root.log: its reason; 1 when it said none.
# shellcheck disable=SC2154  # refused_line is cleanroot.sh's shared block's
clean_root_refusal() {
  grep -q "^$refused_line" "$1/root.log" &&
    sed -n "s/^$refused_line//p" "$1/root.log" | head -n1
}

# Builds $work/src in a clean root of the toolchain that FILE names (its
# suite, exactly its pinned versions) and leaves the program in
# $work/build and the record's toolchain lines, found inside the root, in
# $work/toolchain.lines. On failure it prints why (cleanroot's own
# "cannot make a clean root here: ..." line when no root can be had) and
# returns 1, or cleanroot.sh's status when it refused.
# shellcheck disable=SC2154  # refused_line is cleanroot.sh's shared block's
canonical_build() {
  local work=$1 file=$2 mirror=$3 rootdir cleanroot status=0
  cleanroot=$release_room/cleanroot.sh
  rootdir=$(clean_root "$work" "$file" "$(toolchain_suite "$file")" "$mirror") || status=$?
  if [ "$status" -ne 0 ]; then
    grep -m1 "^$refused_line" "$work/root.log" || { tail -n 5 "$work/root.log"; return 1; }
    return "$status"
  fi
  step "building in the canonical root"
  if ! "$cleanroot" run "$rootdir" --bind "$work:/velmor" -- bash -c \
       '. /velmor/src/release/lib/common/release_lib.sh && build_here /velmor >/dev/null && toolchain_lines /velmor >/velmor/toolchain.lines' \
       >"$work/canonical.log" 2>&1; then
    tail -n 20 "$work/canonical.log" >&2
    echo "the build in the canonical root failed (its last lines are above)"
    return 1
  fi
  step_done "built"
}

# The packages a build used (its toolchain lines) that FILE does not pin at
# the same version, space-separated.
unpinned_packages() {
  comm -23 <(key_values "$2" package | sort) <(toolchain_pins "$1" | sort) | tr '\n' ' ' | sed 's/ $//'
}

# The build of the tree in $1/src into $1/build, as one line for bash: run
# here, or inside a clean root that sees the folder under another name.
build_command() {
  printf 'cmake -S %q/src -B %q/build -DCMAKE_TOOLCHAIN_FILE=%q/src/cmake/mingw-w64-x86_64.cmake' \
    "$1" "$1" "$1"
  # shellcheck disable=SC2016  # the build's own shell counts the cores
  printf ' && cmake --build %q/build --target Velmor -j"$(nproc)"' "$1"
}

# Builds $work/src with this machine's tools and prints the program's path;
# when the build fails, its last lines go to stderr and it returns 1.
build_here() {
  local work=$1
  if ! bash -c "$(build_command "$work")" >"$work/build.log" 2>&1; then
    tail -n 20 "$work/build.log" >&2
    return 1
  fi
  echo "$work/build/Velmor.exe"
}

# This machine's Debian release, e.g. "12.11 (bookworm)", or nothing.
debian_release() {
  local number codename
  number=$(cat /etc/debian_version 2>/dev/null) || return 0
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  echo "$number (${codename:-unknown})"
}

# The installed version of a Debian package, or nothing.
installed_version() {
  dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | sed -n 's/^install ok installed //p'
}

# The web app's address, as the built program has it: the host from the
# build's settings, the path from the header the program was built from.
app_url() {
  local host path
  host=$(sed -n 's/^VELMOR_APP_HOST:STRING=//p' "$1/build/CMakeCache.txt")
  [ -n "$host" ] || die "the build has no VELMOR_APP_HOST setting"
  path=$(sed -n 's/^#define VELMOR_APP_PATH "\(.*\)"$/\1/p' "$1/src/app/constants.h")
  [ -n "$path" ] || die "the source's app/constants.h has no VELMOR_APP_PATH line"
  echo "https://$host$path"
}

sha256() {
  sha256sum <"$1" | cut -d' ' -f1
}

describe_file() {
  echo "$(stat -c %s "$1") bytes, sha256 $(sha256 "$1")"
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
    # shellcheck disable=SC1003,SC2020  # spaces and backslashes both become line ends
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

# The record's toolchain lines for the build in $1/build, made on the
# machine (or in the root) that built it.
toolchain_lines() {
  local work=$1 packages
  build_inputs >"$work/inputs"
  packages=$(toolchain_packages "$work/inputs")
  echo "debian: $(debian_release)"
  echo "architecture: $(dpkg --print-architecture)"
  sed -n '/^unpackaged /!s/^/package: /p' <<<"$packages"
  sed -n 's/^unpackaged /unpackaged: /p' <<<"$packages"
}
