# shellcheck shell=bash
# Shared by release.sh and verify-release.sh (sourced, not run): the clean
# build both of them compare against, and short messages.

# One line to stderr, naming the script, then stop.
die() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 1
}

# The commit the tree is at, and whether it has changes not in that commit
# (untracked files count: the build copies the whole tree).
source_description() {
  local root=$1 commit
  if ! commit=$(git -C "$root" rev-parse --short=12 HEAD 2>/dev/null); then
    echo "a tree that is not a git checkout"
  elif [ -n "$(git -C "$root" status --porcelain 2>/dev/null)" ]; then
    echo "commit $commit, with uncommitted changes"
  else
    echo "commit $commit"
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
  if ! cmake -S "$work/src" -B "$work/build" \
      -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/mingw-w64-x86_64.cmake" >"$work/build.log" 2>&1 ||
     ! cmake --build "$work/build" --target Velmor -j"$(nproc)" >>"$work/build.log" 2>&1; then
    tail -n 20 "$work/build.log" >&2
    die "the build failed (its last lines are above)"
  fi
  echo "$work/build/Velmor.exe"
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
