"""Copies of the source tree to release from, committed in the copy."""

import os
import subprocess
import sys

SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def lib_tool(tool, release=None):
    """The command that runs a Python tool of release/lib/ (ROOM/TOOL.py) as
    the release scripts do: a module of its package, with release/ (this
    checkout's, or the copy's named) as the path and the working folder
    off it."""
    release = release or os.path.join(SOURCE_ROOT, "release")
    return ["/usr/bin/env", "PYTHONPATH=" + release, sys.executable, "-P", "-m",
            "lib." + tool[:-len(".py")].replace("/", ".")]


def source_copy(folder, edit=None, commit_edit=False):
    """A copy of this checkout, uncommitted changes included and committed in
    the copy (a release's record names a commit, and verifying rebuilds that
    commit), to release from without touching the checkout's own dist/.
    edit(root) may change it afterwards: left uncommitted, or with
    commit_edit committed on top, as a tree must be to be published."""
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", SOURCE_ROOT, folder], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True)
    tar = subprocess.run(["tar", "-C", SOURCE_ROOT, "--exclude=./build", "--exclude=./.git",
                          "--exclude=./dist", "-cf", "-", "."], check=True, capture_output=True)
    subprocess.run(["tar", "-C", folder, "-xf", "-"], input=tar.stdout, check=True)
    commit(folder, "the checkout as it is")
    if edit:
        edit(folder)
        if commit_edit:
            commit(folder, "an edit for a test")
    return folder


def commit(repo, message):
    """Commits everything in repo but what it ignores, with fixed names and
    dates: copies of the same tree get the same commit."""
    git = ["git", "-C", repo, "-c", "user.name=Velmor Tests", "-c", "user.email=tests@invalid"]
    dated = dict(os.environ, GIT_AUTHOR_DATE="2000-01-01T00:00:00Z",
                 GIT_COMMITTER_DATE="2000-01-01T00:00:00Z")
    subprocess.run(git + ["add", "-A"], check=True, capture_output=True)
    subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", message],
                   check=True, capture_output=True, env=dated)
