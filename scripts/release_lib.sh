# shellcheck shell=bash
# Shared by release.sh and verify-release.sh (sourced, not run): the clean
# build both of them compare against, and short messages.

# One line to stderr, naming the script, then stop.
die() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 1
}

# Whether the tree is exactly its commit (untracked files count: the build
# copies the whole tree).
tree_state() {
  if ! git -C "$1" rev-parse HEAD >/dev/null 2>&1; then
    echo "not a git checkout"
  elif [ -n "$(git -C "$1" status --porcelain 2>/dev/null)" ]; then
    echo "uncommitted changes"
  else
    echo clean
  fi
}

# The commit the tree is at, and whether it has changes not in that commit.
source_description() {
  local state commit
  state=$(tree_state "$1")
  [ "$state" != "not a git checkout" ] || { echo "a tree that is not a git checkout"; return; }
  commit=$(git -C "$1" rev-parse --short=12 HEAD)
  if [ "$state" = clean ]; then
    echo "commit $commit"
  else
    echo "commit $commit, with uncommitted changes"
  fi
}

# Builds Velmor.exe from a copy of the tree in $work/src, the way any clean
# build does (the build is reproducible, so the folder does not matter),
# and prints the program's path. A developer's build/ and dist/ are not
# part of the source.
clean_build() {
  local root=$1 work=$2
  mkdir -p "$work/src"
  (cd "$root" && tar --exclude=./build --exclude=./.git --exclude=./dist -cf - .) |
    (cd "$work/src" && tar xf -)
  build_here "$work"
}

# The build of the tree in $1/src into $1/build, as one line for bash: run
# here, or inside a clean root that sees the folder under another name.
build_command() {
  printf 'cmake -S %q/src -B %q/build -DCMAKE_TOOLCHAIN_FILE=%q/src/cmake/mingw-w64-x86_64.cmake' \
    "$1" "$1" "$1"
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

# The web app's address, as the built program has it.
app_url() {
  local host
  host=$(sed -n 's/^VELMOR_APP_HOST:STRING=//p' "$1/build/CMakeCache.txt")
  [ -n "$host" ] || die "the build has no VELMOR_APP_HOST setting"
  echo "https://$host/index2.php"
}

sha256() {
  sha256sum <"$1" | cut -d' ' -f1
}

describe_file() {
  echo "$(stat -c %s "$1") bytes, sha256 $(sha256 "$1")"
}
