"""The compiler launcher that lets the release tests compile each source
once. Run as `python3 compile_cache.py compile CACHE ARGV...` it is that
launcher; it imports nothing of its package, so it runs as a script."""

import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# The release tests publish and verify the same commit many times, and each
# run builds it afresh in a folder of its own, as it must. The compiles are
# the most of that time, so the tests give the builds a compiler launcher
# (CMake's CMAKE_<LANG>_COMPILER_LAUNCHER, which the scripts know nothing
# of): a compile whose source tree, command, compiler and installed
# packages are those of an earlier one, but for the folder that both are
# in, gets a copy of that one's object file, dependency file and messages,
# with the folder's name put right. The linking, the record's toolchain
# lines and the comparison all run for real on the result; a tree or
# command that differs in anything at all is compiled for real. The cache
# is kept beside the build, like the private tools and the roots, so every
# release test module of a run shares it; entries unused for a week go.
COMPILER_ENV = ("SOURCE_DATE_EPOCH", "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH",
                "LIBRARY_PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX", "DEPENDENCIES_OUTPUT",
                "SUNPRO_DEPENDENCIES")


def compile_launcher(cache=None):
    """The environment that makes CMake builds use the compile cache."""
    cache = cache or os.path.join(os.path.dirname(os.path.abspath(os.environ["VELMOR_EXE"])),
                                  "compile-cache")
    os.makedirs(cache, exist_ok=True)
    for name in os.listdir(cache):
        path = os.path.join(cache, name)
        if name != "launch" and os.lstat(path).st_mtime < time.time() - 7 * 86400:
            shutil.rmtree(path, ignore_errors=True)
    launcher = os.path.join(cache, "launch")
    text = '#!/bin/sh\nexec %s %s compile %s "$@"\n' % (sys.executable,
                                                       os.path.abspath(__file__), cache)
    if not os.path.exists(launcher) or read_text(launcher) != text:
        temporary = launcher + ".%d" % os.getpid()
        with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o755), "w") as f:
            f.write(text)
        os.rename(temporary, launcher)
    return {"CMAKE_C_COMPILER_LAUNCHER": launcher, "CMAKE_CXX_COMPILER_LAUNCHER": launcher}


def read_text(path):
    with open(path) as f:
        return f.read()


def tree_digest(root):
    """Every file, link and executable bit under root."""
    digest = hashlib.sha256()
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]):
            path = os.path.join(folder, name)
            digest.update(os.path.relpath(path, root).encode("utf-8", "surrogateescape") + b"\0")
            if os.path.islink(path):
                digest.update(b"link\0" + os.readlink(path).encode("utf-8", "surrogateescape"))
            else:
                digest.update(b"x\0" if os.access(path, os.X_OK) else b"-\0")
                with open(path, "rb") as f:
                    digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def compile_cached(cache, argv):
    """Runs the compile argv, or gives the result of an identical one."""
    def value(flag):
        return argv[argv.index(flag) + 1] if flag in argv[:-1] else None
    out, dep, source = value("-o"), value("-MF"), value("-c")
    # CMake may put the include folders in a response file (@FILE).
    expanded = []
    for a in argv:
        if a.startswith("@") and os.path.isfile(a[1:]):
            with open(a[1:]) as f:
                expanded += shlex.split(f.read())
        else:
            expanded.append(a)
    roots = [a[2:].rstrip("/") for a in expanded if a.startswith("-I/")]
    root = next((r for r in roots if source and source.startswith(r + "/")
                 and os.path.exists(os.path.join(r, "release", "lib", "common", "release_lib.sh"))), None)
    base = os.path.dirname(root) if root else None
    cwd = os.getcwd()
    compiler = shutil.which(argv[0])
    if not (out and dep and base and compiler and cwd.startswith(base + "/")):
        os.execvp(argv[0], argv)
    folder = os.fsencode(base + "/")

    def general(data):
        return data.replace(folder, b"\0folder\0")
    # The compiler, and the packages of its headers and libraries as installed.
    identity = [os.stat(p) for p in (compiler, os.path.realpath(compiler), "/var/lib/dpkg/status")
                if os.path.exists(p)]
    key = hashlib.sha256(b"\n".join(
        [tree_digest(root).encode(), general(os.fsencode(cwd)),
         os.fsencode(os.path.realpath(compiler))] +
        [b"%d %d %d" % (st.st_ino, st.st_size, st.st_mtime_ns) for st in identity] +
        [general(os.fsencode(a)) for a in expanded] +
        [os.fsencode("%s=%s" % (n, os.environ.get(n))) for n in COMPILER_ENV])).hexdigest()
    entry = os.path.join(cache, key)
    if os.path.isdir(entry):
        os.utime(entry)
        shutil.copyfile(os.path.join(entry, "object"), out)
        for name, path in (("depends", dep), ("stdout", None), ("stderr", None)):
            with open(os.path.join(entry, name), "rb") as f:
                data = f.read().replace(b"\0folder\0", folder)
            if path:
                with open(path, "wb") as to:
                    to.write(data)
            else:
                getattr(sys, name).buffer.write(data)
        return
    done = subprocess.run(argv, capture_output=True)
    sys.stdout.buffer.write(done.stdout)
    sys.stderr.buffer.write(done.stderr)
    if done.returncode:
        sys.exit(done.returncode)
    with open(out, "rb") as f:
        parts = {"object": f.read()}
    with open(dep, "rb") as f:
        parts["depends"] = general(f.read())
    parts.update(stdout=general(done.stdout), stderr=general(done.stderr))
    if folder in parts["object"]:
        return  # an object that names its folder is not the same elsewhere
    made = tempfile.mkdtemp(prefix=".entry-", dir=cache)
    for name, data in parts.items():
        with open(os.path.join(made, name), "wb") as f:
            f.write(data)
    try:
        os.rename(made, entry)
    except OSError:  # another compile got there first
        shutil.rmtree(made, ignore_errors=True)


if __name__ == "__main__" and len(sys.argv) > 3 and sys.argv[1] == "compile":
    compile_cached(sys.argv[2], sys.argv[3:])
