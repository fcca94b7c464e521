"""What the downloaded file itself is: one self-contained GUI program. The
checks run on this build (tests/wine/test_binary) and on the canonical one
(tests/release/test_canonical)."""

import os
import re
import subprocess

ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}
# 160 KiB, the 90,659-byte logo icon included.
SIZE_BUDGET = 163840

# What the stripped file no longer shows, the link map does: which archive
# members were linked and for which symbol. None of the C++ exception runtime
# (the unwinder, personality, throw and catch, the type information that catch
# compares) nor the library's prebuilt std::string may be among them.
EXCEPTION_SYMBOL = re.compile(r"__gxx_personality_\w+|__cxa_\w+|_Unwind_\w+")
FORBIDDEN_MEMBER = re.compile(
    r"libgcc_eh\.a\(unwind[\w-]*\.o\)"
    r"|lib(?:std|sup)c\+\+\.a\((?:eh_\w+|\w*type_info|tinfo\w*|vterminate|[\w-]*string[\w-]*)\.o\)")
MEMBERS_HEADER = "Archive member included to satisfy reference by file (symbol)"
MEMORY_MAP_HEADER = "Linker script and memory map"


def included_members(link_map):
    """(member, reasons) for each archive member the link map says was included."""
    start = link_map.index(MEMBERS_HEADER) + len(MEMBERS_HEADER)
    end = link_map.index("\nDiscarded input sections", start)
    members = []
    for line in link_map[start:end].splitlines():
        if not line.strip():
            continue
        if line[0].isspace():
            members[-1][1].append(line.strip())
        else:
            member = re.match(r"\S+?\.a\([^)]*\)|\S+", line).group(0)
            rest = line[len(member):].strip()
            members.append((member, [rest] if rest else []))
    return members


def exception_runtime_in(link_map):
    """Lines naming what links the exception runtime or the prebuilt std::string."""
    found = []
    for member, reasons in included_members(link_map):
        why = "; ".join(reasons)
        if FORBIDDEN_MEMBER.search(member) or EXCEPTION_SYMBOL.search(why):
            found.append(f"{member} <- {why}")
    memory_map = link_map[link_map.index(MEMORY_MAP_HEADER):]
    for name in re.findall(r"^\s+0x[0-9a-f]+\s+(\S+)$", memory_map, re.M):
        if EXCEPTION_SYMBOL.fullmatch(name):
            found.append(f"defines {name}")
    return found


def headers(exe):
    """What objdump -p -h says of exe."""
    return subprocess.run(["x86_64-w64-mingw32-objdump", "-p", "-h", exe],
                          capture_output=True, text=True, check=True).stdout


class ProgramChecks:
    """The checks of the program at cls.exe, whose headers(exe) are
    cls.headers: a test case that sets both in its setUpClass mixes them in."""

    def test_a_64_bit_gui_program_without_resources(self):
        self.assertIn("file format pei-x86-64", self.headers)
        self.assertRegex(self.headers, r"Subsystem\s+00000002\s+\(Windows GUI\)")
        self.assertNotRegex(self.headers, r"\n\s*\d+\s+\.rsrc\s")
        self.assertRegex(self.headers, r"Entry 2 0+ 0+ Resource Directory")

    def test_imports_only_dlls_every_windows_has(self):
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", self.headers)}
        self.assertTrue(dlls, "no import table read")
        self.assertLessEqual(dlls, ALLOWED_IMPORTS)
        self.assertNotIn("MessageBoxW", self.headers)

    def test_within_the_download_size_budget(self):
        size = os.path.getsize(self.exe)
        icon = os.path.getsize(os.environ["VELMOR_ICON"])
        self.assertLessEqual(size, SIZE_BUDGET, f"{size - icon} bytes besides the {icon}-byte icon")

    def test_links_no_exception_runtime_nor_prebuilt_string(self):
        map_path = os.path.join(os.path.dirname(self.exe), "Velmor.map")
        with open(map_path, encoding="utf-8", errors="replace") as f:
            link_map = f.read()
        members = [member for member, _ in included_members(link_map)]
        self.assertTrue(any("libkernel32.a(" in m for m in members), "no archive member read")
        found = exception_runtime_in(link_map)
        if found:
            self.fail("linked, first the cause:\n" + "\n".join(found))

    def test_carries_the_logo_icon_byte_for_byte(self):
        with open(self.exe, "rb") as f, open(os.environ["VELMOR_ICON"], "rb") as g:
            self.assertIn(g.read(), f.read())
