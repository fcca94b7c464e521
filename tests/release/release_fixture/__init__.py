"""Throwaway signing material for the release tests, made fresh each run,
one topic a module: the PKI, the SoftHSM2 token, the time-stamping server,
the other osslsigncode, copies of the source tree, and the compile cache;
and what the tests share beside it: the runs of the release scripts, the
releases published once, the signed and hostile files, clean roots, the
corpus, the vector tables and the program's own checks. The tests use the
first as one namespace (`import release_fixture as fx`), the others by
their module."""

from .compile_cache import compile_launcher
from .files import read, read_text, sha256, write
from .other_osslsigncode import osslsigncode_versions, tool_version
from .pki import CODE_SIGNING, SYSTEM_ROOTS, TIME_STAMPING, Pki, openssl, secret, sign
from .run import Runner, last_line
from .softhsm import SOFTHSM_MODULE, Token
from .sources import SOURCE_ROOT, commit, lib_tool, source_copy
from .tsa import TimeStampServer, free_port

__all__ = ["CODE_SIGNING", "SOFTHSM_MODULE", "SOURCE_ROOT", "SYSTEM_ROOTS", "TIME_STAMPING",
           "Pki", "Runner", "TimeStampServer", "Token", "commit", "compile_launcher", "free_port",
           "last_line", "lib_tool", "openssl", "osslsigncode_versions", "read", "read_text", "secret", "sha256",
           "sign", "source_copy", "tool_version", "write"]
