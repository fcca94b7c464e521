"""Throwaway signing material for the release tests, made fresh each run,
one topic a module: the PKI, the SoftHSM2 token, the time-stamping server,
the other osslsigncode, copies of the source tree, and the compile cache.
The tests use them as one namespace (`import release_fixture as fx`)."""

from .compile_cache import compile_launcher
from .other_osslsigncode import osslsigncode_versions, tool_version
from .pki import CODE_SIGNING, SYSTEM_ROOTS, TIME_STAMPING, Pki, openssl, secret, sign, write
from .softhsm import SOFTHSM_MODULE, Token
from .sources import SOURCE_ROOT, commit, lib_tool, source_copy
from .tsa import TimeStampServer, free_port

__all__ = ["CODE_SIGNING", "SOFTHSM_MODULE", "SOURCE_ROOT", "SYSTEM_ROOTS", "TIME_STAMPING",
           "Pki", "TimeStampServer", "Token", "commit", "compile_launcher", "free_port", "lib_tool",
           "openssl", "osslsigncode_versions", "secret", "sign", "source_copy", "tool_version",
           "write"]
