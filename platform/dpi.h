// Declaring the process DPI-aware before it shows a box. The program carries
// no manifest to say so, and on a display scaled above 100 % the system
// stretches an unaware process's windows as bitmaps, which blurs their text.
#pragma once

#include <cstdint>

namespace dpi {

// One of user32's calls that declare awareness. `context` is the
// DPI_AWARENESS_CONTEXT handed to it; 0 for the call that takes none.
struct Declaration {
  const char* function;
  std::intptr_t context;
};

// Newest first. The context call came with Windows 10 1703; a system that
// has it but not the context asked for refuses that as an invalid parameter.
// The system-wide call is there from Vista on.
inline constexpr Declaration declarations[] = {
    {"SetProcessDpiAwarenessContext", -4},
    {"SetProcessDpiAwarenessContext", -3},
    {"SetProcessDPIAware", 0},
};

// Makes the first declaration that the system has. `make` returns false
// only where the system lacks that one; a declaration the system refuses
// (one was made already) ends the search all the same.
template <typename Make>
void declareAware(Make make) {
  for (const Declaration& declaration : declarations)
    if (make(declaration)) return;
}

}  // namespace dpi
