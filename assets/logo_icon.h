// The logo icon file, built into the program from assets/velmor.ico.
#pragma once

#include <cstddef>

extern "C" const unsigned char logoIcon[];
extern "C" const unsigned char logoIconEnd[];

inline std::size_t logoIconSize() { return static_cast<std::size_t>(logoIconEnd - logoIcon); }
