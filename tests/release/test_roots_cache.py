"""The roots' cache of release/cleanroot.sh, shared by runs side by side:
two runs that make the same root at once both get it, made once; a root is
made again only once the runs inside it have ended, and a run that comes
meanwhile waits for the new one. `list` shows the roots, `clean` removes
them (waiting for the runs that use them, unmounting what a run killed
outright left mounted, and as their owner the roots of a user's
subordinate ids) and says what it freed.

The roots are made in the cache of test_chroot.py, whose downloaded
packages are kept between runs, so they fetch nothing but package lists
(ctest runs the two modules one at a time). Where no root can be made here,
these are skipped with the reason cleanroot's probe gives."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from release_fixture.cleanroot import CLEANROOT, machine_suite, skip_where_no_root_can_be_made

# The subordinate ids that a user is given for the test of clean as a user.
SUBORDINATE = 231072


def setUpModule():
    skip_where_no_root_can_be_made()


def cleanroot(cache, *args, timeout=600):
    return subprocess.run([CLEANROOT, *args], env=dict(os.environ, XDG_CACHE_HOME=cache),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


class Started:
    """cleanroot running in the background, its outputs in files."""

    def __init__(self, scratch, cache, *args):
        folder = tempfile.mkdtemp(dir=scratch)
        self.out, self.err = (os.path.join(folder, n) for n in ("out", "err"))
        with open(self.out, "w") as out, open(self.err, "w") as err:
            # With a descriptor 3 open, as verify.sh starts it.
            self.proc = subprocess.Popen(["sh", "-c", 'exec "$0" "$@" 3>&1', CLEANROOT, *args],
                                         stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err,
                                         env=dict(os.environ, XDG_CACHE_HOME=cache))

    def stderr(self):
        with open(self.err) as f:
            return f.read()

    def await_line(self, pattern, seconds=120):
        """Waits until stderr has a line matching pattern, while it runs."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if re.search(pattern, self.stderr(), re.M):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no line %r; stderr: %s" % (pattern, self.stderr()))

    def finish(self, seconds=600):
        code = self.proc.wait(seconds)
        with open(self.out) as f:
            return code, f.read(), self.stderr()


def await_file(path, proc, seconds=120):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        assert proc.poll() is None and time.monotonic() < deadline, "%s never came" % path
        time.sleep(0.05)


def installed_version(root, name):
    return subprocess.run(["dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"),
                           "-W", "-f=${Version}", name], capture_output=True, text=True,
                          check=True).stdout


def disk_bytes(top):
    """What the files under top (and top) take on disk, each inode once."""
    seen, total = set(), 0
    for folder, _, files in os.walk(top):
        for path in [folder] + [os.path.join(folder, name) for name in files]:
            st = os.lstat(path)
            if (st.st_dev, st.st_ino) not in seen:
                seen.add((st.st_dev, st.st_ino))
                total += st.st_blocks * 512
    return total


def size_of(text):
    """Bytes of a size as list and clean print it: 12 KiB, 3.4 MiB, 1.26 GiB."""
    number, unit = text.split()
    return float(number) * {"KiB": 2 ** 10, "MiB": 2 ** 20, "GiB": 2 ** 30}[unit]


class SharedCache(unittest.TestCase):
    """Runs side by side in one cache."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        exe = os.environ.get("VELMOR_EXE")
        cls.scratch = tempfile.mkdtemp(prefix="roots-cache-test-", dir="/tmp")
        cls.cache = os.path.join(os.path.dirname(exe) if exe else cls.scratch, "chroot-cache")
        cls.roots = os.path.join(cls.cache, "velmor", "roots")
        cls.suite = machine_suite()
        cls.arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                  text=True).stdout.strip() or "amd64"
        cls.archives = os.path.join(cls.roots, "archives-%s-%s" % (cls.suite, cls.arch))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", "--one-file-system", cls.scratch])

    def drop_roots(self):
        """The roots go; the downloaded packages stay."""
        os.makedirs(self.roots, exist_ok=True)
        for name in os.listdir(self.roots):
            if not name.startswith("archives-") and not name.startswith(".lock"):
                subprocess.run(["rm", "-rf", "--one-file-system", os.path.join(self.roots, name)],
                               check=True)

    def base(self):
        done = cleanroot(self.cache, "template", self.suite)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_two_runs_that_make_the_same_root_at_once_both_get_it(self):
        self.drop_roots()
        # One package of it is downloaded again, so that the download runs.
        for name in os.listdir(self.archives):
            if name.startswith("sed_"):
                os.remove(os.path.join(self.archives, name))
        runs = [Started(self.scratch, self.cache, "template", self.suite) for _ in range(2)]
        results = [run.finish() for run in runs]
        for code, out, err in results:
            self.assertEqual(code, 0, err)
        paths = {out for _, out, _ in results}
        self.assertEqual(len(paths), 1, results)
        path = paths.pop()
        self.assertRegex(path, r"^/.*\n$", "stdout is the root's path alone")
        path = path.strip()
        # One made it, saying when it began and how long it took; the other
        # waited for it (and either may have waited for the other to look).
        waiting = r"cleanroot: waiting for another run that makes %s\n" % re.escape(path)
        makers = [err for _, _, err in results if "making" in err]
        self.assertEqual(len(makers), 1, results)
        self.assertRegex(makers[0], r"\A(%s)?cleanroot: making a %s root \(%s, minbase\) from \S+"
                         r"(, reusing the \d+ packages? that earlier roots downloaded)?\n"
                         r"cleanroot: made the %s root in \d+\.\d s; it downloaded 1 package "
                         r"\([\d.]+ [KMG]iB\)\n\Z" % (waiting, self.suite, self.arch, self.suite))
        waiter = [err for _, _, err in results if "making" not in err][0]
        self.assertRegex(waiter, r"\A(%s)+\Z" % waiting)
        # It is a whole root, and no half-made one is left beside it.
        entered = cleanroot(self.cache, "run", path, "--", "sh", "-c",
                            "test -x /usr/bin/apt-get && dpkg-query -W -f='${Version}' sed")
        self.assertEqual((entered.returncode, entered.stdout),
                         (0, installed_version(path, "sed")), entered.stderr)
        self.assertEqual(sorted(os.listdir(self.roots)),
                         sorted([".lock", ".locks", os.path.basename(path),
                                 os.path.basename(self.archives)]))

    def test_a_root_is_made_again_after_the_runs_in_it_and_before_the_runs_that_come(self):
        base = self.base()
        make = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "make"], capture_output=True,
                              text=True, check=True).stdout
        # sed is in the bare root already; make is fetched (again, so that
        # its download shows).
        pins = ["--pin", "sed=" + installed_version(base, "sed"), "--pin", "make=" + make]
        for name in os.listdir(self.archives):
            if name.startswith("make_"):
                os.remove(os.path.join(self.archives, name))
        self.drop_pinned(base)
        made = cleanroot(self.cache, "template", self.suite, *pins)
        self.assertEqual(made.returncode, 0, made.stderr)
        root = made.stdout.strip()
        steps = "\n".join(re.sub(r"\d+\.\d s$", "T s", line) for line in made.stderr.splitlines())
        self.assertRegex(steps, r"\A" + r"\n".join([
            "cleanroot: reading the package lists of %s from %s for 2 pinned packages" % (
                self.suite, re.escape(self.mirror())),
            "cleanroot: read them in T s",
            r"cleanroot: downloading 1 package \([\d.]+ KiB\) for the %s root" % self.suite,
            "cleanroot: downloaded them in T s",
            "cleanroot: installing 1 package in the %s root for %s" % (
                self.suite, re.escape(" ".join(pins[1::2]))),
            "cleanroot: installed them in T s"]) + r"\Z")
        self.assertEqual(made.stdout, root + "\n")

        # The root no longer holds its pins (as after an upgrade inside it);
        # a run is in it when another asks for it.
        status = os.path.join(root, "var/lib/dpkg/status")
        with open(status) as f:
            text = f.read()
        text, n = re.subn(r"(?m)^(Package: make\n(?:.+\n)*?Version: ).*$", r"\g<1>0.0-stale",
                          text, count=1)
        self.assertEqual(n, 1)
        with open(status, "w") as f:
            f.write(text)
        inside = tempfile.mkdtemp(dir=self.scratch)
        running = Started(self.scratch, self.cache, "run", root, "--bind", inside + ":/out", "--",
                          "sh", "-c", "touch /out/started; while [ ! -e /out/go ]; do sleep 0.05; "
                          "done; dpkg-query -W -f='${Version}' make >/out/version; "
                          "make --version >/out/make")
        await_file(os.path.join(inside, "started"), running.proc)
        again = Started(self.scratch, self.cache, "template", self.suite, *pins)
        again.await_line(r"^cleanroot: waiting for the other runs that use or make %s$"
                         % re.escape(root))
        time.sleep(1)
        self.assertIsNone(again.proc.poll(), "it did not wait for the run in the root")
        self.assertNotIn("making it again", again.stderr())
        open(os.path.join(inside, "go"), "w").close()
        code, _, err = running.finish()
        self.assertEqual(code, 0, err)
        with open(os.path.join(inside, "version")) as f, open(os.path.join(inside, "make")) as g:
            self.assertEqual((f.read(), g.readline().split()[:2]), ("0.0-stale", ["GNU", "Make"]),
                             "the run saw its root whole")

        # A run that comes while it is made again waits for the new root.
        again.await_line(r"no longer holds the pinned versions; making it again$")
        came = cleanroot(self.cache, "run", root, "--copy", "--", "dpkg-query", "-W",
                         "-f=${Version}", "make")
        code, out, err = again.finish()
        self.assertEqual((code, out.strip()), (0, root), err)
        self.assertEqual((came.returncode, came.stdout), (0, make), came.stderr)
        self.assertRegex(came.stderr, r"\Acleanroot: waiting for another run that makes {0}\n"
                         r"cleanroot: copying {0} for this run\n"
                         r"cleanroot: copied it in \d+\.\d s\n\Z".format(re.escape(root)))
        self.assertEqual(installed_version(root, "make"), make)
        self.assertEqual([n for n in os.listdir(self.roots) if re.search(r"partial|\.run-|\.log-", n)],
                         [])

    def drop_pinned(self, base):
        for name in os.listdir(self.roots):
            if name.startswith("%s-%s-" % (self.suite, self.arch)) and \
                    name != os.path.basename(base):
                subprocess.run(["rm", "-rf", "--one-file-system", os.path.join(self.roots, name)],
                               check=True)

    def mirror(self):
        return cleanroot(self.cache, "mirror").stdout.strip()

    @unittest.skipUnless(os.geteuid() == 0, "cannot test here: a mount left behind is made as root")
    def test_list_and_clean(self):
        """On a cache of its own holding, hard-linked, a root and the
        packages of the shared one, and what stopped runs leave behind: a
        throwaway copy, a half-made root, and the root's mount that a run
        killed outright in a plain chroot leaves. clean must take that
        mount away, not remove what is seen through it."""
        base = self.base()
        cache = os.path.join(self.scratch, "own-cache")
        roots = os.path.join(cache, "velmor", "roots")
        os.makedirs(roots)
        for path in (base, self.archives):
            subprocess.run(["cp", "-al", path, roots], check=True)
        name = os.path.basename(base)
        # (By processes that are gone: pids beyond any pid_max.)
        for leftover in (".run-99999999-456", name + ".partial-99999999"):
            os.makedirs(os.path.join(roots, leftover, "usr"))
            with open(os.path.join(roots, leftover, "usr", "file"), "wb") as f:
                f.write(os.urandom(200000))
        precious = tempfile.mkdtemp(dir=self.scratch)
        with open(os.path.join(precious, "kept"), "w") as f:
            f.write("not the cache's")
        os.makedirs(os.path.join(roots, ".entry-abc", "root"))

        listed = cleanroot(cache, "list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        lines = listed.stdout.splitlines()
        debs = len([n for n in os.listdir(self.archives) if n.endswith(".deb")])
        rows = {line.split()[3]: line for line in lines[1:-1]}
        stopped = "-  (left by a run that was stopped)"
        expected = {
            name: "%s  (minbase)" % self.suite,
            os.path.basename(self.archives): "%s  (%d downloaded packages)" % (self.suite, debs),
            ".run-99999999-456": stopped, name + ".partial-99999999": stopped,
            ".entry-abc": stopped,
        }
        self.assertEqual(lines[0].split(), ["SIZE", "SUITE", "ROOT"])
        self.assertEqual(sorted(rows), sorted(expected), listed.stdout)
        for entry, (suite, what) in ((e, x.split("  ", 1)) for e, x in expected.items()):
            with self.subTest(entry=entry):
                match = re.fullmatch(r" *([\d.]+ [KMG]iB)  %s +%s  %s" % tuple(
                    map(re.escape, (suite, entry, what))), rows[entry])
                self.assertTrue(match, rows[entry])
                on_disk = disk_bytes(os.path.join(roots, entry))
                self.assertLess(abs(size_of(match.group(1)) - on_disk), 0.05 * on_disk + 5e3)
        total = disk_bytes(roots)
        self.assertRegex(lines[-1], r"^ *[\d.]+ [KMG]iB  in all, in %s$" % re.escape(roots))
        self.assertLess(abs(size_of(" ".join(lines[-1].split()[:2])) - total), 0.05 * total)

        # A run in the root is under way: clean waits for it to end.
        inside = tempfile.mkdtemp(dir=self.scratch)
        running = Started(self.scratch, cache, "run", os.path.join(roots, name), "--bind",
                          inside + ":/out", "--", "sh", "-c",
                          "touch /out/started; while [ ! -e /out/go ]; do sleep 0.05; done")
        await_file(os.path.join(inside, "started"), running.proc)
        listed = cleanroot(cache, "list")
        in_use = [line for line in listed.stdout.splitlines()
                  if re.search(r"  \.entry-(?!abc)\S+  \(in use by a run \(process \d+\)\)$", line)]
        self.assertEqual(len(in_use), 1, listed.stdout)
        # The mount is made in a namespace of clean's own, where it stays.
        with open(os.path.join(self.scratch, "err"), "w") as err:
            cleaning = subprocess.Popen(
                ["unshare", "--mount", "--", "sh", "-c", 'mount --bind "$1" "$2" && exec "$3" clean',
                 "clean", precious, os.path.join(roots, ".entry-abc", "root"), CLEANROOT],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, text=True,
                env=dict(os.environ, XDG_CACHE_HOME=cache))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(err.name) as f:
                if "waiting" in f.read():
                    break
            time.sleep(0.05)
        time.sleep(0.5)
        self.assertIsNone(cleaning.poll(), "clean did not wait for the run")
        self.assertTrue(os.path.isdir(os.path.join(roots, name, "usr")))
        open(os.path.join(inside, "go"), "w").close()
        self.assertEqual(running.finish()[0], 0)
        out, _ = cleaning.communicate(timeout=120)
        with open(err.name) as f:
            self.assertEqual(f.read(), "cleanroot: waiting for the runs that use %s to end\n" % roots)
        self.assertEqual(cleaning.returncode, 0)
        match = re.fullmatch(r"Removed 1 root and the downloaded packages from %s: ([\d.]+ [KMG]iB) "
                             r"freed\n" % re.escape(roots), out)
        self.assertTrue(match, out)
        self.assertLess(abs(size_of(match.group(1)) - total), 0.05 * total)
        self.assertEqual(os.listdir(roots), [".lock"])
        self.assertEqual(os.listdir(precious), ["kept"])
        # Cleaning nothing says so.
        again = cleanroot(cache, "clean")
        self.assertEqual((again.returncode, again.stdout), (0, "Nothing to clean in %s\n" % roots))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("newuidmap") and shutil.which("setpriv"),
                     "cannot test here: a user with subordinate ids is set up as root, with newuidmap")
class AsAUser(unittest.TestCase):
    """A user's roots are owned by the user's subordinate ids (as mmdebstrap's
    unshare mode makes them), with folders that the user cannot read or
    empty. Here the user is nobody, given subordinate ids in a mount
    namespace of the test's own (/etc/subuid and /etc/subgid are bound over
    there only), and the root is laid out by hand."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="roots-user-test-", dir="/tmp")
        self.addCleanup(subprocess.run, ["rm", "-rf", "--one-file-system", self.top])
        os.chmod(self.top, 0o755)
        for name in ("subuid", "subgid"):
            with open(os.path.join(self.top, name), "w") as f:
                f.write("nobody:%d:65536\n" % SUBORDINATE)
        # The script alone, where nobody can read it.
        self.script = os.path.join(self.top, "cleanroot.sh")
        shutil.copy(CLEANROOT, self.script)
        self.roots = os.path.join(self.top, "cache", "velmor", "roots")
        self.root = os.path.join(self.roots, "bookworm-amd64-base-0123456789abcdef")
        os.makedirs(os.path.join(self.root, "root"))
        os.makedirs(os.path.join(self.roots, "archives-bookworm-amd64"))
        with open(os.path.join(self.root, ".velmor-root"), "w") as f:
            f.write("suite: bookworm\nmirror: http://127.0.0.1/debian\ninclude: \n")
        with open(os.path.join(self.root, "root", "secret"), "wb") as f:
            f.write(os.urandom(300000))
        with open(os.path.join(self.roots, "archives-bookworm-amd64", "a_1_amd64.deb"), "wb") as f:
            f.write(os.urandom(100000))
        subprocess.run(["chown", "-R", "nobody:", os.path.join(self.top, "cache")], check=True)
        subprocess.run(["chown", "-R", "%d:%d" % (SUBORDINATE, SUBORDINATE), self.root], check=True)
        os.chmod(os.path.join(self.root, "root"), 0o700)

    def as_nobody(self, *args, subordinate=True):
        binds = ('mount --bind "$1/subuid" /etc/subuid && mount --bind "$1/subgid" /etc/subgid && '
                 if subordinate else "")
        return subprocess.run(
            ["unshare", "--mount", "--", "sh", "-c", binds + 'shift && exec setpriv --reuid=nobody '
             '--regid=nogroup --clear-groups env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin '
             'HOME=/nonexistent XDG_CACHE_HOME="$0" "$@"', os.path.join(self.top, "cache"),
             self.top, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=120)

    def test_list_and_clean_a_users_roots_as_their_owner(self):
        unreadable = self.as_nobody("ls", os.path.join(self.root, "root"), subordinate=False)
        self.assertNotEqual(unreadable.returncode, 0, "the fixture's root is readable by the user")
        probe = self.as_nobody(self.script, "probe")
        if probe.returncode != 0:
            self.skipTest("cannot test here: as a user, cleanroot.sh probe says " + probe.stderr)

        listed = self.as_nobody(self.script, "list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        row = [line for line in listed.stdout.splitlines() if os.path.basename(self.root) in line]
        self.assertEqual(len(row), 1, listed.stdout)
        size, unit, suite = row[0].split()[:3]
        self.assertEqual(suite, "bookworm")
        # The folder the user cannot read counts: the secret's 300 kB (293 KiB).
        self.assertGreater(size_of(size + " " + unit), 300000, listed.stdout)

        cleaned = self.as_nobody(self.script, "clean")
        self.assertEqual(cleaned.returncode, 0, cleaned.stdout + cleaned.stderr)
        self.assertRegex(cleaned.stdout, r"^Removed 1 root and the downloaded packages from %s: "
                         r"[\d.]+ KiB freed\n$" % re.escape(self.roots))
        freed = size_of(" ".join(cleaned.stdout.split(": ")[-1].split()[:2]))
        self.assertGreater(freed, 400000)
        self.assertEqual(os.listdir(self.roots), [".lock"])


if __name__ == "__main__":
    unittest.main()
