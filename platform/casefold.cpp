// Simple case mapping of single code points from the generated tables; the
// layout of a run's word is described in tools/gen_casefold.py.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/text.h"

namespace text {

namespace {

#include "platform/casefold_table.inc"

// The code point `c` maps to through the run covering it, or `c` itself,
// with `found` telling which.
template <std::size_t N>
std::uint32_t mapThrough(const std::uint32_t (&runs)[N], std::uint32_t c, bool& found) {
  found = false;
  if (c >= 1u << 17) return c;  // no run starts this high, and the key would overflow
  const std::uint32_t* next = std::upper_bound(runs, runs + N, (c << 15) | 0x7FFF);
  if (next == runs) return c;
  const std::uint32_t run = next[-1];
  const std::uint32_t offset = c - (run >> 15);
  const std::uint32_t stride = (run & 0x80) ? 2 : 1;
  if (offset % stride != 0 || offset / stride > ((run >> 8) & 0x7F)) return c;
  found = true;
  return c + static_cast<std::uint32_t>(kDeltas[run & 0x7F]);
}

}  // namespace

std::uint32_t lowerCase(std::uint32_t c) {
  bool found;
  return mapThrough(kLowerRuns, c, found);
}

std::uint32_t foldCase(std::uint32_t c) {
  bool found;
  const std::uint32_t folded = mapThrough(kFoldExceptions, c, found);
  return found ? folded : lowerCase(c);
}

}  // namespace text
