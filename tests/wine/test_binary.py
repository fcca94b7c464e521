"""What the downloaded file itself is: one self-contained GUI program."""

import os
import re
import subprocess
import unittest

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


# Abridged from the map of a link that went wrong (GCC 14, a string + on a
# temporary): the prebuilt string code, and through it the exception runtime.
# The library's other code, such as std::map's tree, is no concern here.
LEAKING_MAP = """\
Archive member included to satisfy reference by file (symbol)

CMakeFiles/Velmor.dir/objects.a(strings.cpp.obj)
                              (--whole-archive)
libvelmor_core.a(text.cpp.obj)
                              CMakeFiles/Velmor.dir/objects.a(process.cpp.obj) (path::isAbsolute(std::string const&))
/usr/lib/gcc/x86_64-w64-mingw32/14-win32/libstdc++.a(string-inst.o)
                              CMakeFiles/Velmor.dir/objects.a(strings.cpp.obj) (std::string::_M_replace_cold(char*, unsigned long long, char const*, unsigned long long, unsigned long long))
/usr/lib/gcc/x86_64-w64-mingw32/14-win32/libstdc++.a(eh_personality.o)
                              /usr/lib/gcc/x86_64-w64-mingw32/14-win32/libstdc++.a(string-inst.o) (__gxx_personality_seh0)
/usr/lib/gcc/x86_64-w64-mingw32/14-win32/libgcc_eh.a(unwind-seh.o)
                              /usr/lib/gcc/x86_64-w64-mingw32/14-win32/libstdc++.a(eh_personality.o) (_Unwind_SetGR)
/usr/lib/gcc/x86_64-w64-mingw32/14-win32/libstdc++.a(tree.o)
                              libvelmor_core.a(text.cpp.obj) (std::_Rb_tree_increment(std::_Rb_tree_node_base*))
/usr/lib/gcc/x86_64-w64-mingw32/14-win32/libgcc.a(_chkstk_ms.o)
                              CMakeFiles/Velmor.dir/objects.a(main.cpp.obj) (___chkstk_ms)

Discarded input sections

Linker script and memory map

 .text$__cxa_throw
                0x0000000140010310       0x50 /usr/lib/gcc/x86_64-w64-mingw32/14-win32/libstdc++.a(eh_throw.o)
                0x0000000140010310                __cxa_throw
 .text$_ZN4path10isAbsoluteERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
                0x0000000140001000       0x40 libvelmor_core.a(text.cpp.obj)
                0x0000000140001000                path::isAbsolute(std::string const&)
"""


class Executable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = os.environ["VELMOR_EXE"]
        cls.headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", "-h", cls.exe],
                                     capture_output=True, text=True, check=True).stdout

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


class LinkMapCheck(unittest.TestCase):
    def test_names_what_pulled_the_runtime_in(self):
        found = exception_runtime_in(LEAKING_MAP)
        self.assertEqual(len(found), 4, found)
        self.assertIn("libstdc++.a(string-inst.o) <- CMakeFiles/Velmor.dir/objects.a(strings.cpp.obj)"
                      " (std::string::_M_replace_cold(", found[0])
        self.assertIn("libstdc++.a(eh_personality.o) <- ", found[1])
        self.assertIn("libgcc_eh.a(unwind-seh.o) <- ", found[2])
        self.assertEqual("defines __cxa_throw", found[3])


if __name__ == "__main__":
    unittest.main()
