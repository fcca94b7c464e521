#!/usr/bin/env bash
# Clean Debian roots: a known toolchain to rebuild a release with, and a bare
# system to try the README's commands on. Roots are cached in the user's
# cache folder and reused while they still hold what was asked for.
#
# As root the roots are made with mmdebstrap (or debootstrap) and entered
# with chroot; as another user, with mmdebstrap's unshare mode and a user
# namespace. Anything that cannot be done here ends with one line "cannot
# make a clean root here: ..." saying what would make it work, and exit 2;
# exit 3 where it is the mirror that does not serve a pinned version.
#
# Runs side by side share the cache: every command that makes, enters or
# lists roots holds the cache's lock shared, and clean holds it alone, so it
# never removes what a run uses. Each root has a lock of its own too, held
# shared while it is checked, copied or entered and alone while it is made
# or made again: two runs that want the same new root make it once, and a
# root is never made again under a run that is in it.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: release/cleanroot.sh COMMAND [ARGUMENTS]
Clean Debian roots, cached in ${XDG_CACHE_HOME:-~/.cache}/velmor/roots.
  template SUITE [OPTIONS]   prints the path of a root of Debian SUITE (minbase)
      --mirror URL           the Debian mirror to make it from (default: this machine's)
      --include PKG,...      packages to add to minbase
      --pin NAME=VERSION     a package to install at exactly that version (repeatable)
  run ROOT [OPTIONS] -- CMD...   runs CMD inside ROOT; exits with CMD's status
      --copy                 on a throwaway copy of ROOT
      --bind HOSTDIR:DIR     HOSTDIR seen at DIR inside (repeatable)
      --env NAME=VALUE       a variable of CMD's environment (repeatable)
  list      shows each cached root with its suite and size
  clean     removes every cached root and downloaded package, and says how much it freed
  mirror    prints this machine's Debian mirror
  probe     exits 0 where roots can be made and entered here, else says why (exit 2)
  -h, --help   show this help
USAGE
}

# A wrong command line: what is wrong, the usage, exit 2; nothing has run.
wrong() {
  echo "cleanroot: $*" >&2
  usage >&2
  exit 2
}

# What its callers read too, which release_lib.sh takes as it stands: how
# a refusal is told (the line that says why begins with refused_line, and
# the exit status is the case: refused_here, no root can be made or entered
# on this machine, or refused_unserved, the mirror does not serve a pinned
# version and another mirror may), and the form of a Debian suite's name.
# shared {
refused_line="cannot make a clean root here: "
refused_here=2
refused_unserved=3
suite_form='[a-z][a-z0-9-]*'
# shared }

# refuse STATUS REASON...; cannot REASON... is the case of this machine.
refuse() {
  local status=$1
  shift
  echo "$refused_line$*" >&2
  exit "$status"
}

cannot() { refuse "$refused_here" "$@"; }

say() { echo "cleanroot: $*" >&2; }

# What every command but the help needs; none of it changes anything.
init() {
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/velmor/roots
  arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
  _privilege=$(privilege_here)
  # Bash starts a command in the background with SIGINT and SIGQUIT ignored;
  # env gives them back to it (unless we were started ignoring them), so that
  # a command in a root stops on them as it would anywhere.
  unignore=()
  local ignored defaults=""
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status 2>/dev/null) || true
  ignored=$((16#${ignored:-0}))
  ((ignored & 2)) || defaults=INT
  ((ignored & 4)) || defaults=${defaults:+$defaults,}QUIT
  [ -z "$defaults" ] || unignore=(env --default-signal="$defaults")
}

# Tenths of a second since the epoch, and the time since one as "12.3 s".
now() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 100000)); }
took() { local d=$(($(now) - $1)); echo "$((d / 10)).$((d % 10)) s"; }

# packages N [WORD]: "N WORD packages", or "1 WORD package".
packages() {
  local words="$1 ${2:+$2 }package"
  if [ "$1" -eq 1 ]; then echo "$words"; else echo "${words}s"; fi
}

# BYTES as people read them, in binary units (a MiB is 2^20 bytes), as the
# manual gives sizes.
human() {
  awk -v b="$1" 'BEGIN { if (b >= 2^30) printf "%.2f GiB", b / 2^30; else if (b >= 2^20) printf "%.1f MiB", b / 2^20;
                         else printf "%.0f KiB", b / 2^10 }'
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
privilege() { echo "$_privilege"; }

privilege_here() {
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
  # Our standard input, which a background command would not get.
  # shellcheck disable=SC2016  # the inner shell expands these
  "${unignore[@]}" unshare --user --keep-caps -- \
    bash -c 'read -r _ <"$0" && exec setpriv --reuid=0 --regid=0 --clear-groups "$@"' \
    "$sync/go" "$@" <&0 &
  pid=$!
  # new[ug]idmap may only be run once the process has its own namespace.
  while [ "$(readlink /proc/$pid/ns/user 2>/dev/null)" = "$(readlink /proc/self/ns/user)" ]; do sleep 0.01; done
  if newuidmap $pid 0 "$uid" 65536 65536 "$(id -u)" 1 && newgidmap $pid 0 "$gid" 65536 65536 "$(id -g)" 1; then
    echo go >"$sync/go"
  else
    kill $pid
  fi
  # (A run that is stopped kills it; bash's word for that is not wanted.)
  wait $pid 2>/dev/null || status=$?
  rm -rf "$sync"
  return $status
}

# True where "/" is a mount point: on a machine, in a container, in one of
# our roots. In a plain chroot it is only a folder.
slash_is_mount_point() {
  awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo 2>/dev/null
}

# Whether mounts can be made here, tried in a throwaway namespace like the
# one a root is entered in; what failed is the reason.
mounts_work() {
  local dir out status=0 ns=(unshare --mount --pid --fork)
  slash_is_mount_point || ns+=(--propagation unchanged)
  dir=$(mktemp -d)
  # shellcheck disable=SC2016  # the inner shell expands these
  out=$(as_owner "${ns[@]}" -- sh -c 'mount -t tmpfs tmpfs "$1" && mkdir "$1/proc" &&
        mount -t proc proc "$1/proc" && umount -R "$1"' probe "$dir" 2>&1) || status=$?
  rmdir "$dir"
  [ $status -eq 0 ] ||
    cannot "mounts are not allowed ($(printf '%s\n' "$out" | tail -n1)); a container must allow them (CAP_SYS_ADMIN, as docker run --privileged gives)"
}

# What entering a root takes; making one takes mmdebstrap or debootstrap too.
can_enter() {
  [ "$(privilege)" != none ] ||
    cannot "it needs root, or user namespaces with subordinate ids (/etc/subuid and /etc/subgid entries for $(id -un), and newuidmap from the Debian package uidmap)"
  mounts_work
}

can_make() {
  can_enter
  command -v mmdebstrap >/dev/null || command -v debootstrap >/dev/null ||
    cannot "neither mmdebstrap nor debootstrap is installed (Debian packages mmdebstrap, debootstrap)"
}

# The script that enters a root, as the first process of a mount and pid
# namespace of its own: when it ends, so does every process of the command.
# PLACE is where the root is seen: the root itself, bound onto itself here,
# or (in a plain chroot) the folder it was bound onto outside. Everything
# under it is private before anything is mounted there, and again before
# the command starts, as binds of shared folders would be their peers.
enter_script() {
  cat <<'EOF'
set -e
PATH=/usr/sbin:/usr/bin:/sbin:/bin
root=$1; place=$2; archives=$3; mine=$4; pidfile=$5; nbinds=$6; shift 6
# Our process id outside and unshare's, so that a run that is stopped can
# end us.
if read -r stat </proc/self/stat 2>/dev/null; then
  fields=(${stat##*) })
  echo "${stat%% *} ${fields[1]}" >"$pidfile"
fi
[ "$place" != "$root" ] || mount --bind "$root" "$place"
mount --make-rprivate "$place"
mount -t proc proc "$place/proc"
mount --rbind /dev "$place/dev"
mount -t tmpfs -o mode=1777 tmpfs "$place/tmp"
touch "$place/etc/resolv.conf"
mount --bind /etc/resolv.conf "$place/etc/resolv.conf"
# Each run gets its own folder of downloaded packages, linked from and back
# to the suite's, so that runs at the same time never wait on apt's lock.
mkdir "$mine"
mkdir -p "$mine/partial" "$place/var/cache/apt/archives"
find "$archives" -maxdepth 1 -name '*.deb' -exec ln -t "$mine" {} + 2>/dev/null || true
mount --bind "$mine" "$place/var/cache/apt/archives"
while [ "$nbinds" -gt 0 ]; do
  mkdir -p "$place/$2"
  mount --rbind "$1" "$place/$2"
  shift 2; nbinds=$((nbinds - 1))
done
mount --make-rprivate "$place"
status=0
# The locks of the cache and the root are ours out here, not the command's.
chroot "$place" "$@" 8>&- 9>&- || status=$?
exit $status
EOF
}

# True while process PID runs (a zombie has ended).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Ends a run that was stopped: kills its unshare outright (then the
# namespace's first process, and with it every other, gets SIGKILL too; had
# we killed that one, unshare would complain of it) and waits for the
# namespace to be gone. Before the first process has said who it is, the
# launcher is killed instead.
stop_run() {
  local launcher=$1 pidfile=$2 first="" parent="" tries=0
  while [ -z "$first" ] && [ $tries -lt 100 ] && kill -0 "$launcher" 2>/dev/null; do
    read -r first parent <"$pidfile" 2>/dev/null || { sleep 0.02; tries=$((tries + 1)); }
  done
  kill -KILL "${parent:-$launcher}" 2>/dev/null || true
  tries=0
  while [ -n "$first" ] && [ $tries -lt 500 ] && running "$first"; do
    sleep 0.02
    tries=$((tries + 1))
  done
}

# enter ROOT SUITE [HOST DIR]... -- CMD...: downloaded packages are kept per
# suite, so a second root of the same release fetches nothing again.
#
# Where "/" is a mount point the namespace's mounts are all private: nothing
# mounted there is seen outside, and all of it goes with the namespace. In a
# plain chroot the propagation of "/" cannot be changed, so the namespace
# keeps what it was copied with, and where the mounts around are shared (as
# systemd makes them) what it mounts would show outside and outlive it.
# There the root is bound onto a folder of this run's out here first: the
# only mount seen outside, which we take away when the run ends or is
# stopped (TERM, INT, HUP). A run killed outright leaves that one behind.
#
# Runs in the background, as bash runs a trap only once a command in the
# foreground has ended; what is left to do happens out here afterwards, so
# a stopped run gets it too. A stopped run exits 128 plus the signal.
enter() {
  local root=$1 suite=$2 binds=() hosts=() n=0
  shift 2
  while [ "$1" != -- ]; do binds+=("$1" "$2"); hosts+=("$1"); n=$((n + 1)); shift 2; done
  shift
  local archives=$cache/archives-$suite-$arch entry mine place=$root outside=0 handback=0
  local ns=(unshare --mount --pid --fork --kill-child) launcher status stopped="" sig
  mkdir -p "$archives"
  entry=$(mktemp -d "$cache/.entry-XXXXXX")
  mine=$(mktemp -u -d "$archives/run-XXXXXX")
  if [ "$(privilege)" = root ]; then
    ns=("${unignore[@]}" "${ns[@]}")
  else
    ns=(as_owner "${unignore[@]}" "${ns[@]}")
    handback=1
  fi
  if ! slash_is_mount_point; then
    place=$entry/root
    mkdir "$place"
    if ! mount --bind "$root" "$place"; then
      rmdir "$place" "$entry"
      as_owner rm -rf "$mine"
      cannot "$root could not be bound onto $place"
    fi
    outside=1
    ns+=(--propagation unchanged)
  fi
  "${ns[@]}" -- bash -c "$(enter_script)" enter "$root" "$place" "$archives" "$mine" "$entry/pid" "$n" \
    "${binds[@]}" env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "${envs[@]}" "$@" <&0 &
  launcher=$!
  # Each trap records its own signal's name, so it is expanded now.
  # shellcheck disable=SC2064
  for sig in TERM INT HUP; do trap "stopped=$sig" "$sig"; done
  while :; do
    status=0
    wait "$launcher" 2>/dev/null || status=$?
    kill -0 "$launcher" 2>/dev/null || break
    [ -z "$stopped" ] || stop_run "$launcher" "$entry/pid"
  done
  trap - TERM INT HUP
  # The packages the run fetched join the suite's; what it made in our
  # folders is ours again, not a subordinate id's.
  # shellcheck disable=SC2016  # the inner shell expands these
  as_owner bash -c 'find "$1" -maxdepth 1 -name "*.deb" -exec ln -t "$2" {} + 2>/dev/null || true
                    rm -rf "$1"
                    [ "$3" = 0 ] || [ $# -le 3 ] || chown -R --from=0:0 65536:65536 "${@:4}"' \
    merge "$mine" "$archives" "$handback" "${hosts[@]}" || true
  if [ $outside -eq 1 ]; then
    umount --lazy "$place" || true
    rmdir "$place" || say "$place is still in use; unmount it (umount --lazy $place)"
  fi
  rm -f "$entry/pid"
  rmdir "$entry" 2>/dev/null || true
  [ -z "$stopped" ] || exit $((128 + $(kill -l "$stopped")))
  return $status
}

# The one reader of "KEY: value" lines (a build record, the canonical
# toolchain, verify.sh's result, a root's stamp): the values of FILE's
# lines of KEY, one a line; nothing when FILE has none or cannot be read.
# key_value gives the first only. This script runs alone too (copied for
# another user), so the reader is here, and release_lib.sh takes this
# block from it as it stands.
# key-value reader {
key_values() {
  sed -n "s/^$2: //p" "$1" 2>/dev/null
}

key_value() {
  key_values "$1" "$2" | head -n1
}
# key-value reader }

stamp_value() {
  key_value "$1/.velmor-root" "$2"
}

# A quoted word for sh.
shell_word() {
  printf "'%s'" "${1//\'/\'\\\'\'}"
}

# lock_cache shared|exclusive: on descriptor 8, for as long as we run.
lock_cache() {
  mkdir -p "$cache"
  exec 8>>"$cache/.lock"
  flock -n "--$1" 8 && return
  if [ "$1" = shared ]; then say "waiting while another run cleans $cache"; else say "waiting for the runs that use $cache to end"; fi
  flock "--$1" 8
}

# lock_root ROOT shared|exclusive WHY: on descriptor 9, until unlock_root.
# The lock files stay (a file that is removed while another run waits on it
# locks nothing), in .locks, which only clean removes.
lock_root() {
  mkdir -p "$cache/.locks"
  exec 9>>"$cache/.locks/$(basename "$1")"
  flock -n "--$2" 9 && return
  say "$3"
  flock "--$2" 9
}

unlock_root() { exec 9>&-; }

# What a maker of ROOT that was stopped left behind; only the holder of
# ROOT's lock calls this, so no maker is at work on them.
drop_leftovers() {
  # shellcheck disable=SC2016  # the inner shell expands these
  as_owner bash -c 'rm -rf -- "$1".partial-* "$1".log-*' leftovers "$1"
}

# NAME SIZE of each downloaded package of a suite, by name.
debs() {
  find "$1" -maxdepth 1 -name '*.deb' -printf '%f %s\n' 2>/dev/null | sort
}

# Made under a temporary name and renamed when complete, so a run that is
# stopped half-way never leaves a root that looks usable. mmdebstrap is not
# given our locks' descriptors: with them open (and a caller's fd 3, as
# verify.sh leaves it), its apt-get could not hand it the packages it had
# downloaded ("Sub-process cat >&11 returned an error code (2)").
make_base() {
  local suite=$1 mirror=$2 include=$3 dir=$4 tmp started
  tmp=$dir.partial-$$
  as_owner rm -rf "$tmp"
  local ok=1 archives=$cache/archives-$suite-$arch
  mkdir -p "$archives"
  debs "$archives" >"$tmp.had"
  local had
  had=$(wc -l <"$tmp.had")
  say "making a $suite root ($arch, minbase${include:+ with $include}) from $mirror$([ "$had" -eq 0 ] || echo ", reusing the $(packages "$had") that earlier roots downloaded")"
  started=$(now)
  if command -v mmdebstrap >/dev/null; then
    local mode=root
    [ "$(privilege)" = root ] || mode=unshare
    # Packages this suite's roots fetched before are used again, and what
    # this one fetches is kept for the next (hard links where they can be
    # made, else not at all); the root itself keeps none.
    # shellcheck disable=SC2016  # mmdebstrap's hook expands it
    local apt_cache='"$1/var/cache/apt/archives"' kept
    kept=$(shell_word "$archives")
    mmdebstrap --mode=$mode --variant=minbase --arch="$arch" ${include:+--include="$include"} \
      --skip=essential/unlink \
      --setup-hook="mkdir -p $apt_cache && find $kept -maxdepth 1 -name '*.deb' -exec cp -l -t $apt_cache {} + 2>/dev/null || true" \
      --customize-hook="find $apt_cache -maxdepth 1 -name '*.deb' -exec cp -l -n -t $kept {} + 2>/dev/null || true" \
      "$suite" "$tmp" "$mirror" >"$tmp.log" 2>&1 8>&- 9>&- || ok=0
  elif [ "$(privilege)" = root ]; then
    debootstrap --variant=minbase --arch="$arch" ${include:+--include="$include"} \
      "$suite" "$tmp" "$mirror" >"$tmp.log" 2>&1 8>&- 9>&- || ok=0
  else
    rm -f "$tmp.had"
    cannot "making a root as a user needs mmdebstrap (Debian package mmdebstrap); or run as root with debootstrap"
  fi
  if [ $ok -eq 0 ]; then
    tail -n 5 "$tmp.log" >&2
    rm -f "$tmp.had"
    as_owner rm -rf "$tmp"
    cannot "$suite could not be installed from $mirror (give --mirror URL of a Debian mirror that has it)"
  fi
  # What it downloaded: the packages kept now that were not kept before.
  local fetched
  fetched=$(debs "$archives" | comm -13 "$tmp.had" - | awk '{ n++; b += $2 } END { printf "%d %d", n, b }')
  rm -f "$tmp.log" "$tmp.had"
  say "made the $suite root in $(took "$started"); it downloaded $(packages "${fetched% *}") ($(human "${fetched#* }"))"
  printf 'suite: %s\nmirror: %s\ninclude: %s\n' "$suite" "$mirror" "$include" | as_owner tee "$tmp/.velmor-root" >/dev/null
  publish "$tmp" "$dir"
}

# A finished root takes its name; were one there already, ours is dropped
# (mv -T never moves into it).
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

# True when ROOT is complete and holds the pins given after it.
complete() {
  [ -f "$1/.velmor-root" ] && pins_hold "$@"
}

# apt_in ROOT SUITE LOG WHAT CMD...: runs an apt command in the root being
# made. When it fails, its own last lines (its standard error, kept in LOG)
# are shown, the last one as the reason (or what it could not fetch), and
# the root is dropped. apt-get update only warns of lists it could not
# fetch, and exits 0: that is a failure here too.
apt_in() {
  local root=$1 suite=$2 log=$3 what=$4 status=0 last
  shift 4
  enter "$root" "$suite" -- "$@" 2>"$log" || status=$?
  [ $status -ne 0 ] || ! grep -q '^[WE]: Failed to fetch' "$log" || status=fetch
  [ $status != 0 ] || return 0
  tail -n 5 "$log" >&2
  last=$( (grep '^[WE]: Failed to fetch' "$log" || grep -v '^[[:space:]]*$' "$log") | tail -n1) || true
  rm -f "$log" "$log".*
  as_owner rm -rf "$root"
  [ "$status" = fetch ] && status="" || status=" (exit $status)"
  cannot "$what failed in the $suite root$status: ${last:-it said nothing}"
}

install_pins() {
  local dir=$1 suite=$2 base=$3 tmp log pin missing=() started installs fetch bytes
  shift 3
  tmp=$dir.partial-$$ log=$dir.log-$$
  as_owner rm -rf "$tmp"
  as_owner cp -a "$base" "$tmp"
  envs=()
  say "reading the package lists of $suite from $(stamp_value "$base" mirror) for $(packages $# pinned)"
  started=$(now)
  apt_in "$tmp" "$suite" "$log" "apt-get update" apt-get update -qq >/dev/null
  for pin in "$@"; do
    # Whether the root's package lists offer NAME at exactly VERSION.
    apt_in "$tmp" "$suite" "$log" "apt-cache madison" apt-cache madison "${pin%%=*}" >"$log.offered"
    awk -F'|' -v want="${pin#*=}" '{ gsub(/ /, "", $2) } $2 == want { found = 1 } END { exit !found }' \
      "$log.offered" || missing+=("$pin")
  done
  rm -f "$log" "$log.offered"
  if [ ${#missing[@]} -gt 0 ]; then
    as_owner rm -rf "$tmp"
    refuse "$refused_unserved" "the mirror $(stamp_value "$base" mirror) does not serve ${missing[*]} (give --mirror URL of one that does, such as a snapshot of the archive from when it was current)"
  fi
  local install=(env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --allow-downgrades)
  # What installing them takes: the packages apt would install, and those
  # of them that it must download (the others are kept from earlier roots).
  # shellcheck disable=SC2016
  apt_in "$tmp" "$suite" "$log" "planning the installation" sh -c \
    '"$@" -s | grep -c "^Inst " || true; "$@" --print-uris' plan "${install[@]}" "$@" >"$log.plan"
  installs=$(head -n1 "$log.plan")
  read -r fetch bytes < <(awk -F"' " 'NR > 1 && /^'\''/ { split($2, f, " "); n++; b += f[2] } END { printf "%d %d\n", n, b }' "$log.plan")
  rm -f "$log" "$log.plan"
  say "read them in $(took "$started")"
  if [ "$fetch" -gt 0 ]; then
    say "downloading $(packages "$fetch") ($(human "$bytes")) for the $suite root"
    started=$(now)
    apt_in "$tmp" "$suite" "$log" "downloading" "${install[@]}" --download-only "$@" >/dev/null
    say "downloaded them in $(took "$started")"
  fi
  say "installing $(packages "$installs") in the $suite root for ${*}"
  started=$(now)
  apt_in "$tmp" "$suite" "$log" "installing $*" "${install[@]}" "$@" >/dev/null
  rm -f "$log"
  if ! pins_hold "$tmp" "$@"; then
    as_owner rm -rf "$tmp"
    cannot "apt-get installed other versions than the pinned ones in the $suite root"
  fi
  say "installed them in $(took "$started")"
  printf 'pins: %s\n' "$*" | as_owner tee -a "$tmp/.velmor-root" >/dev/null
  publish "$tmp" "$dir"
}

key() {
  printf '%s\n' "$@" | sha256sum | cut -c1-16
}

# An option's value: there, and not the next option.
value() {
  [[ $# -ge 2 && $2 != -* ]] || wrong "$1 needs a value"
}

template() {
  local suite="" mirror="" include="" pins=()
  while [ $# -gt 0 ]; do
    case $1 in
      -h|--help) usage; exit 0 ;;
      --mirror) value "$@"; mirror=$2; shift 2 ;;
      --include) value "$@"; include=$2; shift 2 ;;
      --pin)
        # Only NAME=VERSION reaches apt: never an option of its own.
        [[ ${2:-} =~ ^[a-z0-9][a-z0-9+.-]*=[0-9][A-Za-z0-9.+~:-]*$ ]] || wrong "--pin needs NAME=VERSION"
        pins+=("$2"); shift 2 ;;
      -*) wrong "unknown option: $1" ;;
      *) [ -z "$suite" ] || wrong "one SUITE only: $1"; suite=$1; shift ;;
    esac
  done
  [[ $suite =~ ^$suite_form$ ]] || wrong "name the Debian SUITE, e.g. bookworm"
  init
  mirror=${mirror:-$(machine_mirror)}
  can_make
  lock_cache shared
  local base dir
  # Apart from the declaration, so that a failing key stops the run.
  base=$cache/$suite-$arch-base-$(key "$mirror" "$include")
  lock_root "$base" shared "waiting for another run that makes $base"
  if ! complete "$base"; then
    unlock_root
    lock_root "$base" exclusive "waiting for another run that makes $base"
    if ! complete "$base"; then
      drop_leftovers "$base"
      make_base "$suite" "$mirror" "$include" "$base"
    fi
  fi
  unlock_root
  if [ ${#pins[@]} -eq 0 ]; then
    echo "$base"
    return
  fi
  dir=$cache/$suite-$arch-$(key "$mirror" "$include" "${pins[@]}")
  lock_root "$dir" shared "waiting for another run that makes $dir"
  if ! complete "$dir" "${pins[@]}"; then
    unlock_root
    # Runs inside it hold it too: it is made again only once they end.
    lock_root "$dir" exclusive "waiting for the other runs that use or make $dir"
    if ! complete "$dir" "${pins[@]}"; then
      if [ -f "$dir/.velmor-root" ]; then
        say "the root in $dir no longer holds the pinned versions; making it again"
        as_owner rm -rf "$dir"
      fi
      drop_leftovers "$dir"
      install_pins "$dir" "$suite" "$base" "${pins[@]}"
    fi
  fi
  unlock_root
  echo "$dir"
}

run() {
  local root="" copy=0 binds=()
  envs=()
  while [ $# -gt 0 ]; do
    case $1 in
      -h|--help) usage; exit 0 ;;
      --copy) copy=1; shift ;;
      --bind) [[ ${2:-} == ?*:/* ]] || wrong "--bind needs HOSTDIR:DIR"; binds+=("${2%%:*}" "${2#*:}"); shift 2 ;;
      --env) [[ ${2:-} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || wrong "--env needs NAME=VALUE"; envs+=("$2"); shift 2 ;;
      --) shift; break ;;
      -*) wrong "unknown option: $1" ;;
      *) [ -z "$root" ] || wrong "one ROOT only: $1"; root=$1; shift ;;
    esac
  done
  [ -n "$root" ] || wrong "name the ROOT to run in"
  [ $# -gt 0 ] || wrong "give the command to run after --"
  init
  local name
  name=$(basename "$root")
  # A root that is being made again is gone for a moment: one that had a
  # lock is waited for.
  [ -f "$root/.velmor-root" ] || [ -e "$cache/.locks/$name" ] ||
    { echo "cleanroot: $root is not a root made by this script" >&2; exit 2; }
  can_enter
  lock_cache shared
  lock_root "$root" shared "waiting for another run that makes $root"
  [ -f "$root/.velmor-root" ] || { echo "cleanroot: $root is not a root made by this script" >&2; exit 2; }
  local suite status=0
  suite=$(stamp_value "$root" suite)
  if [ $copy -eq 1 ]; then
    throwaway=$(dirname "$root")/.run-$$-$RANDOM
    trap 'as_owner rm -rf "$throwaway"' EXIT
    local started
    say "copying $root for this run"
    started=$(now)
    as_owner cp -a --reflink=auto "$root" "$throwaway"
    say "copied it in $(took "$started")"
    root=$throwaway
    # The copy is ours alone: the root may be made again meanwhile.
    unlock_root
  fi
  enter "$root" "$suite" "${binds[@]}" -- "$@" || status=$?
  return $status
}

# Bytes that PATH... take on disk, hard links counted once, read as their
# owner (the subordinate ids' root can read what it made).
disk_use() {
  local owner=()
  [ "$(privilege)" = none ] || owner=(as_owner)
  "${owner[@]}" du -s -c --block-size=1 "$@" 2>/dev/null | tail -n1 | cut -f1
}

# What a cache entry is, for list: a suite and a description.
describe() {
  local path=$1 name
  name=$(basename "$path")
  if [ -f "$path/.velmor-root" ]; then
    local include pins
    include=$(stamp_value "$path" include) pins=$(stamp_value "$path" pins)
    echo "$(stamp_value "$path" suite)" "minbase${include:+ with $include}${pins:+, $(packages "$(wc -w <<<"$pins")" pinned)}"
  elif [[ $name =~ ^archives-($suite_form)-[a-z0-9]+$ ]]; then
    echo "${BASH_REMATCH[1]}" "$(packages "$(find "$path" -maxdepth 1 -name '*.deb' | wc -l)" downloaded)"
  else
    # What runs leave while they work: a half-made root (NAME.partial-PID and
    # its logs), a throwaway copy (.run-PID-N), the folder a root is entered
    # from (.entry-*, with the first process of the run in its pid file).
    local pid=""
    case $name in
      *.partial-*) pid=${name##*.partial-} ;;
      *.log-*) pid=${name##*.log-} ;;
      .run-*) pid=${name#.run-} ;;
      .entry-*) read -r pid _ <"$path/pid" 2>/dev/null || true ;;
    esac
    pid=${pid%%[!0-9]*}
    if [ -n "$pid" ] && [ -d "/proc/$pid" ]; then
      echo "-" "in use by a run (process $pid)"
    else
      echo "-" "left by a run that was stopped"
    fi
  fi
}

entries() {
  find "$cache" -mindepth 1 -maxdepth 1 ! -name .lock ! -name .locks -printf '%p\n' 2>/dev/null | sort
}

list() {
  [ $# -eq 0 ] || case $1 in -h|--help) usage; exit 0 ;; *) wrong "list takes no arguments: $1" ;; esac
  init
  if [ ! -d "$cache" ] || [ -z "$(entries)" ]; then
    echo "No roots in $cache"
    return
  fi
  lock_cache shared
  local path suite what
  printf '%10s  %-10s  %s\n' SIZE SUITE ROOT
  while read -r path; do
    read -r suite what < <(describe "$path")
    printf '%10s  %-10s  %s  (%s)\n' "$(human "$(disk_use "$path")")" "$suite" "$(basename "$path")" "$what"
  done < <(entries)
  printf '%10s  in all, in %s\n' "$(human "$(disk_use "$cache")")" "$cache"
}

# Mount points under DIR, deepest first: what a run killed outright in a
# plain chroot can leave behind.
mounts_under() {
  awk -v dir="$1/" '{ p = $5; gsub(/\\040/, " ", p); if (index(p, dir) == 1) print p }' /proc/self/mountinfo | sort -r
}

clean() {
  [ $# -eq 0 ] || case $1 in -h|--help) usage; exit 0 ;; *) wrong "clean takes no arguments: $1" ;; esac
  init
  if [ ! -d "$cache" ] || [ -z "$(entries)" ]; then
    echo "Nothing to clean in $cache"
    return
  fi
  lock_cache exclusive
  local before after path roots=0 kept=() owner=()
  [ "$(privilege)" = none ] || owner=(as_owner)
  before=$(disk_use "$cache")
  if [ "$(privilege)" = root ]; then
    while read -r path; do umount --lazy "$path" || true; done < <(mounts_under "$cache")
  fi
  while read -r path; do
    local was_root=0
    [ ! -f "$path/.velmor-root" ] || was_root=1
    "${owner[@]}" rm -rf --one-file-system -- "$path" 2>/dev/null || true
    if [ -e "$path" ]; then kept+=("$path"); else roots=$((roots + was_root)); fi
  done < <(entries)
  rm -rf "$cache/.locks"
  after=$(disk_use "$cache")
  echo "Removed $roots root$([ $roots -eq 1 ] || echo s) and the downloaded packages from $cache: $(human $((before - after))) freed"
  [ ${#kept[@]} -eq 0 ] || { say "could not remove ${kept[*]}; remove them as their owner"; exit 1; }
}

main() {
  local command=${1:-}
  [ $# -eq 0 ] || shift
  case $command in
    -h|--help) usage; exit 0 ;;
    template) template "$@" ;;
    run) run "$@" ;;
    list) list "$@" ;;
    clean) clean "$@" ;;
    mirror|probe)
      [ $# -eq 0 ] || case $1 in -h|--help) usage; exit 0 ;; *) wrong "$command takes no arguments: $1" ;; esac
      init
      if [ "$command" = mirror ]; then machine_mirror; else can_make; fi ;;
    "") wrong "name a command" ;;
    -*) wrong "unknown option: $command" ;;
    *) wrong "unknown command: $command" ;;
  esac
}

main "$@"
