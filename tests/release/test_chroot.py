"""Clean roots from inside a plain chroot, as pbuilder, schroot and many CI
set-ups enter one: mounts are allowed there, but "/" is only a folder, and
the mounts around it may be shared, so that whatever a namespace copied
from them mounts shows outside too.

The chroot is made by hand in a mount namespace of the test's own: a
folder on a tmpfs made shared (as systemd makes every mount), holding this
machine's own system bound in, with /proc, /dev and the checkout. Inside it
release/cleanroot.sh makes a root (template) and enters it (run); outside it
the mounts under the test's own folders must be the same before and after,
also when a run is stopped while its command runs. Only those are judged:
another test run on the machine (another checkout's, say) mounts and
unmounts its own meanwhile. The root's packages come from a cache kept
beside the build, so making it again fetches nothing."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from release_fixture import SOURCE_ROOT
from release_fixture.cleanroot import machine_suite, skip_where_no_root_can_be_made

# Runs in the test's namespace: makes the chroot, then the step given after
# it, which sees $chroot, $out (a folder on the tmpfs that the chroot sees
# as /root/out), $inside (the command that runs a program in the chroot)
# and snapshot NAME (this namespace's mount table, into $scratch/NAME).
SETUP = r'''
set -euo pipefail
scratch=$1 cache=$2 source=$3 suite=$4 other=$5
shift 5
# Another test run's mount, coming and going meanwhile: not ours to judge.
if [ -n "$other" ]; then
  ( while :; do mount -t tmpfs tmpfs "$other" && sleep 0.2 && umount "$other"; sleep 0.2; done ) &
  noise=$!
  trap 'kill $noise; wait $noise || true; umount "$other" 2>/dev/null || true' EXIT
fi
top=$scratch/shared
mkdir -p "$top"
mount -t tmpfs tmpfs "$top"
# Where this namespace kept the propagation of a plain chroot around us,
# the tmpfs was seen outside too (the test takes it away there); from here
# on, it and what is mounted under it are shared only among our own.
mount --make-private "$top"
mount --make-shared "$top"
chroot=$top/chroot out=$chroot/root/out
mkdir -p "$chroot"/{proc,dev,tmp,root/.cache,src} "$out"
chmod 1777 "$chroot/tmp"
for name in bin sbin lib lib32 lib64 libx32 usr etc var opt; do
  if [ -L "/$name" ]; then
    ln -s "$(readlink "/$name")" "$chroot/$name"
  elif [ -d "/$name" ]; then
    mkdir "$chroot/$name"
    mount --rbind "/$name" "$chroot/$name"
    mount -o remount,bind,ro "$chroot/$name"
  fi
done
# A resolv.conf that leads into /run needs it.
case $(readlink -f /etc/resolv.conf) in
  /run/*) mkdir "$chroot/run"; mount --rbind /run "$chroot/run" ;;
esac
mount -t proc proc "$chroot/proc"
mount --rbind /dev "$chroot/dev"
mount --bind "$source" "$chroot/src"
mount -o remount,bind,ro "$chroot/src"
mount --bind "$cache" "$chroot/root/.cache"
inside=(chroot "$chroot" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8)
snapshot() { cat /proc/self/mountinfo >"$scratch/$1"; }
# What the roots' cache holds: the roots, the packages and nothing else.
cached() { ls -A "$chroot/root/.cache/velmor/roots" "$chroot/root/.cache/velmor/roots"/archives-* >"$scratch/$1"; }
slash_line() { awk '$5 == "/"' /proc/self/mountinfo; }
'''

# Makes the root (or finds it) in the chroot and enters it; the command
# says where "/" is mounted in there and exits 7. Before anything, a
# namespace copied as cleanroot copies it mounts a tmpfs, which must show
# out here: else this set-up could not see a mount left behind.
MADE_AND_ENTERED = r'''
snapshot before
"${inside[@]}" unshare --mount --propagation unchanged mount -t tmpfs tmpfs /tmp
grep -F " $chroot/tmp " /proc/self/mountinfo >"$scratch/control" || true
umount "$chroot/tmp"
"${inside[@]}" bash -c "$(declare -f slash_line); slash_line" >"$scratch/chroot-slash"
inner=$("${inside[@]}" /src/release/cleanroot.sh template "$suite")
cached cached-before
status=0
"${inside[@]}" /src/release/cleanroot.sh run "$inner" --bind /root/out:/out -- \
  sh -c "$(declare -f slash_line); slash_line >/out/root-slash; echo ran >/out/ran; exit 7" || status=$?
echo "$status" >"$scratch/status"
cp -r "$out/." "$scratch/"
snapshot after
cached cached-after
'''

# Enters the root with a command that holds a lock while it runs, stops the
# run with signal $1 (sent to cleanroot alone, or with "group" to its whole
# process group, as timeout and systemd do), and checks that the command
# went: the lock is free.
STOPPED = r'''
inner=$("${inside[@]}" /src/release/cleanroot.sh template "$suite")
snapshot before
cached cached-before
# Started in the background, it would ignore SIGINT as bash's background
# commands do; it is started as a command in a terminal is.
env --default-signal=INT,QUIT setsid "${inside[@]}" /src/release/cleanroot.sh run "$inner" --bind /root/out:/out -- \
  sh -c 'exec 9>/out/lock && flock 9 && touch /out/started && exec sleep 120' &
main=$!
for _ in $(seq 1200); do [ ! -e "$out/started" ] && kill -0 "$main" 2>/dev/null || break; sleep 0.05; done
[ -e "$out/started" ] || { echo "the command never started" >&2; exit 1; }
if [ "$2" = group ]; then kill -s "$1" -- "-$main"; else kill -s "$1" "$main"; fi
status=0
wait "$main" || status=$?
echo "$status" >"$scratch/status"
flock -w 30 "$out/lock" true && echo ended >"$scratch/command" || echo "still runs" >"$scratch/command"
snapshot after
cached cached-after
'''


def slash_is_mount_point():
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == "/" for line in f)


def unescape(field):
    """A mountinfo path: spaces, tabs, newlines and backslashes are octal escapes."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def under(path, top):
    return path == top or path.startswith(top + "/")


def mount_points():
    with open("/proc/self/mountinfo") as f:
        return {unescape(line.split()[4]) for line in f}


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("cannot test here: a plain chroot is entered as root, and a "
                                "user cannot make a clean root in one (no user namespaces there)")
    skip_where_no_root_can_be_made()


class PlainChroot(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        exe = os.environ.get("VELMOR_EXE")
        cls.scratch_top = tempfile.mkdtemp(prefix="chroot-test-", dir="/tmp")
        # The roots' cache: the packages are kept between runs, the root is
        # made again each time.
        cls.cache = os.path.join(os.path.dirname(exe) if exe else cls.scratch_top, "chroot-cache")
        roots = os.path.join(cls.cache, "velmor", "roots")
        os.makedirs(roots, exist_ok=True)
        for name in os.listdir(roots):
            if not name.startswith("archives-"):
                subprocess.run(["rm", "-rf", "--one-file-system", os.path.join(roots, name)],
                               check=True)
        cls.suite = machine_suite()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch_top, ignore_errors=True)

    def in_namespace(self, step, *args):
        """Runs SETUP and step in a mount namespace of the test's own; the
        files the step wrote, by name."""
        scratch = tempfile.mkdtemp(dir=self.scratch_top)
        ns = ["unshare", "--mount"]
        # Where the namespace is private, another run's mounts are played
        # in it, in a folder of neither the test nor the chroot.
        other = tempfile.mkdtemp(prefix="other-run-")
        self.addCleanup(os.rmdir, other)
        if not slash_is_mount_point():
            ns.append("--propagation=unchanged")
            other = ""
        try:
            done = subprocess.run(ns + ["bash", "-c", SETUP + step, "chroot-test", scratch,
                                        self.cache, SOURCE_ROOT, self.suite, other] + list(args),
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=400)
        finally:
            shared = os.path.join(scratch, "shared")
            if shared in mount_points():
                subprocess.run(["umount", "--lazy", shared], check=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        files = {}
        for name in os.listdir(scratch):
            path = os.path.join(scratch, name)
            if os.path.isfile(path):
                with open(path) as f:
                    files[name] = f.read()
        return files, done

    def assertSameMounts(self, before, after):
        """The mounts at or under the test's own folders (its scratch, where
        the chroot is, and the roots' cache bound into it): what cleanroot
        could leave behind. Mounts elsewhere are other runs' business."""
        tops = [os.path.realpath(top) for top in (self.scratch_top, self.cache)]

        def ours(table):
            return {line for line in table.splitlines()
                    if any(under(unescape(line.split()[4]), top) for top in tops)}
        before, after = ours(before), ours(after)
        self.assertTrue(before, "the chroot's own mounts were not seen")
        self.assertEqual({"left behind": sorted(after - before), "gone": sorted(before - after)},
                         {"left behind": [], "gone": []}, "mounts outside the chroot")

    def test_a_root_is_made_and_entered_with_nothing_left_mounted(self):
        files, done = self.in_namespace(MADE_AND_ENTERED)
        self.assertIn("/chroot/tmp ", files["control"], "mounts in the chroot do not show outside")
        self.assertEqual(files["chroot-slash"], "", "/ is a mount point in the chroot")
        self.assertEqual(files["status"].strip(), "7", done.stderr)
        self.assertEqual(files["ran"], "ran\n")
        self.assertSameMounts(files["before"], files["after"])
        # In the root "/" is a mount point, so a root made in there is
        # entered privately again.
        self.assertNotEqual(files["root-slash"], "", "/ is no mount point in the root")
        self.assertEqual(files["cached-before"], files["cached-after"])

    def test_a_stopped_run_leaves_no_mount_and_no_command(self):
        for sig, to in (("TERM", "cleanroot"), ("INT", "cleanroot"), ("HUP", "cleanroot"),
                        ("TERM", "group")):
            with self.subTest(sig=sig, to=to):
                files, done = self.in_namespace(STOPPED, sig, to)
                self.assertEqual(files["status"].strip(),
                                 str(128 + signal.Signals["SIG" + sig]), done.stderr)
                self.assertEqual(files["command"].strip(), "ended")
                self.assertSameMounts(files["before"], files["after"])
                self.assertEqual(files["cached-before"], files["cached-after"])


if __name__ == "__main__":
    unittest.main()
