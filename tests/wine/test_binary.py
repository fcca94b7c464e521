"""What the downloaded file itself is: one self-contained GUI program
(the checks, in release_fixture/program_checks.py, run on the canonical
build too, in tests/release/test_canonical)."""

import os
import unittest

from release_fixture.program_checks import ProgramChecks, exception_runtime_in, headers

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


class Executable(ProgramChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = os.environ["VELMOR_EXE"]
        cls.headers = headers(cls.exe)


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
