#!/usr/bin/env bash
# Clean Debian roots: a known toolchain to rebuild a release with, and a bare
# system to try the README's commands on. Roots are cached in the user's
# cache folder and reused while they still hold what was asked for.
#
#   scripts/cleanroot.sh template SUITE [--mirror URL] [--include PKG,...] [--pin NAME=VERSION]...
#       prints the path of a root of Debian SUITE (minbase, plus --include),
#       with each pinned package installed at exactly that version
#   scripts/cleanroot.sh run ROOT [--copy] [--bind HOSTDIR:DIR]... [--env NAME=VALUE]... -- CMD...
#       runs CMD inside ROOT (on a throwaway copy with --copy); its exit status
#   scripts/cleanroot.sh mirror
#       prints this machine's Debian mirror
#
# As root the roots are made with mmdebstrap (or debootstrap) and entered
# with chroot; as another user, with mmdebstrap's unshare mode and a user
# namespace. Anything that cannot be done here ends with exit 2 and one line
# "cannot make a clean root here: ..." saying what would make it work.
set -euo pipefail

cache=${XDG_CACHE_HOME:-$HOME/.cache}/velmor/roots
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)

cannot() {
  echo "cannot make a clean root here: $*" >&2
  exit 2
}

say() { echo "cleanroot: $*" >&2; }

usage() {
  sed -n '6,12p' "$0" >&2
  exit 2
}

# The first Debian archive (not security, not a third party's) in apt's sources.
machine_mirror() {
  local url
  url=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^[[:space:]]*deb[[:space:]]/ { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; break } }
         /^URIs:/ { print $2 }' |
    grep -E '/debian/?$' | head -n1) || true
  echo "${url:-http://deb.debian.org/debian}"
}

# The first subordinate id range of ours, "START COUNT", from /etc/subuid or /etc/subgid.
subordinate() {
  awk -F: -v name="$(id -un)" -v id="$(id -u)" '($1 == name || $1 == id) { print $2, $3; exit }' "$1"
}

# root: we are root. unshare: a user namespace can map root to our
# subordinate ids, as mmdebstrap's unshare mode lays a root out.
privilege() {
  if [ "$(id -u)" -eq 0 ]; then
    echo root
  elif command -v newuidmap >/dev/null && [ -n "$(subordinate /etc/subuid)" ] &&
       [ -n "$(subordinate /etc/subgid)" ] && unshare --user true 2>/dev/null; then
    echo unshare
  else
    echo none
  fi
}

# Runs a command as the owner of the roots: ourselves as root; else root of a
# user namespace whose ids 0-65535 are our subordinate ids (so a root made by
# mmdebstrap's unshare mode has its owners right) and whose id 65536 is us
# (so the roots' cache and a bound folder of ours stay writable).
as_owner() {
  if [ "$(privilege)" = root ]; then
    "$@"
    return
  fi
  local sync pid status=0 uid gid
  read -r uid _ < <(subordinate /etc/subuid)
  read -r gid _ < <(subordinate /etc/subgid)
  sync=$(mktemp -d)
  mkfifo "$sync/go"
  unshare --user --keep-caps -- bash -c 'read -r _ <"$0" && exec setpriv --reuid=0 --regid=0 --clear-groups "$@"' \
    "$sync/go" "$@" &
  pid=$!
  # new[ug]idmap may only be run once the process has its own namespace.
  while [ "$(readlink /proc/$pid/ns/user 2>/dev/null)" = "$(readlink /proc/self/ns/user)" ]; do sleep 0.01; done
  if newuidmap $pid 0 "$uid" 65536 65536 "$(id -u)" 1 && newgidmap $pid 0 "$gid" 65536 65536 "$(id -g)" 1; then
    echo go >"$sync/go"
  else
    kill $pid
  fi
  wait $pid || status=$?
  rm -rf "$sync"
  return $status
}

# The script that enters a root, run in a mount (and pid) namespace of its
# own so that every mount goes away with it, even when the command is killed.
enter_script() {
  cat <<'EOF'
set -e
PATH=/usr/sbin:/usr/bin:/sbin:/bin
root=$1; archives=$2; handback=$3; nbinds=$4; shift 4
[ "${VELMOR_IN_CLEAN_ROOT:-}" = 1 ] || mount --make-rprivate /
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
touch "$root/etc/resolv.conf"
mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
# Each run gets its own folder of downloaded packages, linked from and back
# to the suite's, so that runs at the same time never wait on apt's lock.
mine=$(mktemp -d "$archives/run-XXXXXX")
mkdir -p "$mine/partial" "$root/var/cache/apt/archives"
find "$archives" -maxdepth 1 -name '*.deb' -exec ln -t "$mine" {} + 2>/dev/null || true
mount --bind "$mine" "$root/var/cache/apt/archives"
bound=()
while [ "$nbinds" -gt 0 ]; do
  mkdir -p "$root/$2"
  mount --rbind "$1" "$root/$2"
  bound+=("$root/$2")
  shift 2; nbinds=$((nbinds - 1))
done
status=0
chroot "$root" "$@" || status=$?
find "$mine" -maxdepth 1 -name '*.deb' -exec ln -t "$archives" {} + 2>/dev/null || true
rm -rf "$mine"
# What the command made in our folders is ours again, not a subordinate id's.
[ -z "$handback" ] || [ ${#bound[@]} -eq 0 ] || chown -R --from=0:0 "$handback" "${bound[@]}"
exit $status
EOF
}

# enter ROOT SUITE [HOST DIR]... -- CMD...: downloaded packages are kept per
# suite, so a second root of the same release fetches nothing again.
enter() {
  local root=$1 suite=$2 binds=() n=0
  shift 2
  while [ "$1" != -- ]; do binds+=("$1" "$2"); n=$((n + 1)); shift 2; done
  shift
  local archives=$cache/archives-$suite-$arch
  mkdir -p "$archives"
  local ns=(as_owner unshare --mount --pid --fork --kill-child) handback=""
  [ "$(privilege)" = root ] || handback=65536:65536
  # Inside one of our roots "/" is no mount point, so its propagation cannot
  # be set; every mount there is private already, which is what we need.
  [ "${VELMOR_IN_CLEAN_ROOT:-}" != 1 ] || ns+=(--propagation unchanged)
  "${ns[@]}" -- bash -c "$(enter_script)" enter "$root" "$archives" "$handback" "$n" "${binds[@]}" \
    env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    VELMOR_IN_CLEAN_ROOT=1 "${envs[@]}" "$@"
}

stamp_value() {
  sed -n "s/^$2: //p" "$1/.velmor-root" 2>/dev/null | head -n1
}

# A quoted word for sh.
shell_word() {
  printf "'%s'" "${1//\'/\'\\\'\'}"
}

# Made under a temporary name and renamed when complete, so a run that is
# stopped half-way never leaves a root that looks usable.
make_base() {
  local suite=$1 mirror=$2 include=$3 dir=$4 tmp
  tmp=$dir.partial-$$
  as_owner rm -rf "$tmp"
  say "making a $suite root ($arch, minbase${include:+ with $include}) from $mirror"
  local ok=1
  if command -v mmdebstrap >/dev/null; then
    local mode=root archives=$cache/archives-$suite-$arch
    [ "$(privilege)" = root ] || mode=unshare
    mkdir -p "$archives"
    # Packages this suite's roots fetched before are used again, and what
    # this one fetches is kept for the next (hard links where they can be
    # made, else not at all); the root itself keeps none.
    local apt_cache='"$1/var/cache/apt/archives"' kept
    kept=$(shell_word "$archives")
    mmdebstrap --mode=$mode --variant=minbase --arch="$arch" ${include:+--include="$include"} \
      --skip=essential/unlink \
      --setup-hook="mkdir -p $apt_cache && find $kept -maxdepth 1 -name '*.deb' -exec cp -l -t $apt_cache {} + 2>/dev/null || true" \
      --customize-hook="find $apt_cache -maxdepth 1 -name '*.deb' -exec cp -l -n -t $kept {} + 2>/dev/null || true" \
      "$suite" "$tmp" "$mirror" >"$tmp.log" 2>&1 || ok=0
  elif [ "$(privilege)" = root ]; then
    debootstrap --variant=minbase --arch="$arch" ${include:+--include="$include"} \
      "$suite" "$tmp" "$mirror" >"$tmp.log" 2>&1 || ok=0
  else
    cannot "making a root as a user needs mmdebstrap (Debian package mmdebstrap); or run as root with debootstrap"
  fi
  if [ $ok -eq 0 ]; then
    tail -n 5 "$tmp.log" >&2
    as_owner rm -rf "$tmp"
    cannot "$suite could not be installed from $mirror (give --mirror URL of a Debian mirror that has it)"
  fi
  rm -f "$tmp.log"
  printf 'suite: %s\nmirror: %s\ninclude: %s\n' "$suite" "$mirror" "$include" | as_owner tee "$tmp/.velmor-root" >/dev/null
  publish "$tmp" "$dir"
}

# A finished root takes its name; where another run got there first, that
# one is kept and ours dropped (mv -T never moves into it).
publish() {
  as_owner mv -T "$1" "$2" 2>/dev/null || as_owner rm -rf "$1"
}

# True when every pinned package is installed in ROOT at its version.
pins_hold() {
  local root=$1 pin name want have
  shift
  for pin in "$@"; do
    name=${pin%%=*} want=${pin#*=}
    have=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' "$name" 2>/dev/null) || return 1
    [ "$have" = "install ok installed $want" ] || return 1
  done
}

# True when the root's package lists offer NAME at exactly VERSION.
served() {
  local name=${3%%=*} want=${3#*=}
  enter "$1" "$2" -- apt-cache madison "$name" 2>/dev/null |
    awk -F'|' -v want="$want" '{ gsub(/ /, "", $2) } $2 == want { found = 1 } END { exit !found }'
}

install_pins() {
  local dir=$1 suite=$2 base=$3 tmp pin missing=()
  shift 3
  tmp=$dir.partial-$$
  as_owner rm -rf "$tmp"
  as_owner cp -a "$base" "$tmp"
  envs=()
  enter "$tmp" "$suite" -- apt-get update -qq >/dev/null 2>&1 ||
    { as_owner rm -rf "$tmp"; cannot "the package lists of $suite could not be fetched"; }
  for pin in "$@"; do
    served "$tmp" "$suite" "$pin" || missing+=("$pin")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    as_owner rm -rf "$tmp"
    cannot "the mirror $(stamp_value "$base" mirror) does not serve ${missing[*]} (give --mirror URL of one that does, such as a snapshot of the archive from when it was current)"
  fi
  say "installing ${*}"
  if ! enter "$tmp" "$suite" -- env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
       --no-install-recommends --allow-downgrades "$@" >"$dir.log" 2>&1 || ! pins_hold "$tmp" "$@"; then
    tail -n 5 "$dir.log" >&2
    rm -f "$dir.log"
    as_owner rm -rf "$tmp"
    cannot "the pinned packages could not be installed together in $suite (see above)"
  fi
  rm -f "$dir.log"
  printf 'pins: %s\n' "$*" | as_owner tee -a "$tmp/.velmor-root" >/dev/null
  publish "$tmp" "$dir"
}

key() {
  printf '%s\n' "$@" | sha256sum | cut -c1-16
}

template() {
  local suite="" mirror="" include="" pins=()
  while [ $# -gt 0 ]; do
    case $1 in
      --mirror) mirror=$2; shift 2 ;;
      --include) include=$2; shift 2 ;;
      --pin)
        # Only NAME=VERSION reaches apt: never an option of its own.
        [[ ${2:-} =~ ^[a-z0-9][a-z0-9+.-]*=[0-9][A-Za-z0-9.+~:-]*$ ]] || usage
        pins+=("$2"); shift 2 ;;
      -*) usage ;;
      *) [ -z "$suite" ] || usage; suite=$1; shift ;;
    esac
  done
  [[ $suite =~ ^[a-z][a-z0-9-]*$ ]] || usage
  mirror=${mirror:-$(machine_mirror)}
  [ "$(privilege)" != none ] ||
    cannot "it needs root, or user namespaces with subordinate ids (/etc/subuid and /etc/subgid entries for $(id -un), and newuidmap from the Debian package uidmap)"
  command -v mmdebstrap >/dev/null || command -v debootstrap >/dev/null ||
    cannot "neither mmdebstrap nor debootstrap is installed (Debian packages mmdebstrap, debootstrap)"
  mkdir -p "$cache"
  local base=$cache/$suite-$arch-base-$(key "$mirror" "$include")
  [ -f "$base/.velmor-root" ] || make_base "$suite" "$mirror" "$include" "$base"
  if [ ${#pins[@]} -eq 0 ]; then
    echo "$base"
    return
  fi
  local dir=$cache/$suite-$arch-$(key "$mirror" "$include" "${pins[@]}")
  if [ -f "$dir/.velmor-root" ] && ! pins_hold "$dir" "${pins[@]}"; then
    say "the root in $dir no longer holds the pinned versions; making it again"
    as_owner rm -rf "$dir"
  fi
  [ -f "$dir/.velmor-root" ] || install_pins "$dir" "$suite" "$base" "${pins[@]}"
  echo "$dir"
}

run() {
  local root="" copy=0 binds=()
  envs=()
  while [ $# -gt 0 ]; do
    case $1 in
      --copy) copy=1; shift ;;
      --bind) binds+=("${2%%:*}" "${2#*:}"); shift 2 ;;
      --env) envs+=("$2"); shift 2 ;;
      --) shift; break ;;
      -*) usage ;;
      *) [ -z "$root" ] || usage; root=$1; shift ;;
    esac
  done
  [ -n "$root" ] && [ $# -gt 0 ] || usage
  [ -f "$root/.velmor-root" ] || { echo "cleanroot: $root is not a root made by this script" >&2; exit 2; }
  local suite status=0
  suite=$(stamp_value "$root" suite)
  if [ $copy -eq 1 ]; then
    throwaway=$(dirname "$root")/.run-$$-$RANDOM
    trap 'as_owner rm -rf "$throwaway"' EXIT
    as_owner cp -a --reflink=auto "$root" "$throwaway"
    root=$throwaway
  fi
  enter "$root" "$suite" "${binds[@]}" -- "$@" || status=$?
  return $status
}

case ${1:-} in
  template) shift; template "$@" ;;
  run) shift; run "$@" ;;
  mirror) machine_mirror ;;
  *) usage ;;
esac
