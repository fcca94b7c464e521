#!/usr/bin/env bash
# Builds Velmor.exe twice from copies of the same sources in two differently
# named folders, a moment apart, and checks that the two files are identical.
set -euo pipefail
src=$(cd "${1:?source folder}" && pwd)
scratch=$(mktemp -d /tmp/repro-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

build_copy() {
  local dir=$1
  mkdir -p "$dir/src"
  (cd "$src" && tar --exclude=./build --exclude=./.git -cf - .) | (cd "$dir/src" && tar xf -)
  cmake -S "$dir/src" -B "$dir/out-$RANDOM" -DCMAKE_TOOLCHAIN_FILE="$dir/src/cmake/mingw-w64-x86_64.cmake" \
    >"$dir/configure.log" 2>&1
  cmake --build "$dir"/out-* --target Velmor -j"$(nproc)" >"$dir/build.log" 2>&1
  cp "$dir"/out-*/Velmor.exe "$dir/Velmor.exe"
}

build_copy "$scratch/first-tree"
sleep 2
build_copy "$scratch/second/deeper-tree"
a=$(sha256sum <"$scratch/first-tree/Velmor.exe")
b=$(sha256sum <"$scratch/second/deeper-tree/Velmor.exe")
echo "first:  $a"
echo "second: $b"
if [ "$a" != "$b" ]; then
  cmp -l "$scratch/first-tree/Velmor.exe" "$scratch/second/deeper-tree/Velmor.exe" | head -n 20
  echo "the two builds differ"
  exit 1
fi
echo "identical: $(stat -c %s "$scratch/first-tree/Velmor.exe") bytes"
