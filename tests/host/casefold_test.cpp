#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/text.h"

namespace {

using Mapping = std::unordered_map<std::uint32_t, std::uint32_t>;

const char kCaseFolding[] = "/usr/share/unicode/CaseFolding.txt";
const char kUnicodeData[] = "/usr/share/unicode/UnicodeData.txt";

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, ';');) {
    const auto begin = field.find_first_not_of(' ');
    const auto end = field.find_last_not_of(' ');
    out.push_back(begin == std::string::npos ? "" : field.substr(begin, end - begin + 1));
  }
  return out;
}

std::uint32_t hex(const std::string& s) {
  return static_cast<std::uint32_t>(std::stoul(s, nullptr, 16));
}

// "code; status; mapping; # name", keeping the simple statuses C and S.
bool readFolding(Mapping& out) {
  std::ifstream in(kCaseFolding);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = fields(line.substr(0, line.find('#')));
    if (f.size() >= 3 && (f[1] == "C" || f[1] == "S")) out[hex(f[0])] = hex(f[2]);
  }
  return !out.empty();
}

// Field 13 of a UnicodeData.txt line is the simple lowercase mapping.
bool readLowercase(Mapping& out) {
  std::ifstream in(kUnicodeData);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = fields(line);
    if (f.size() > 13 && !f[13].empty()) out[hex(f[0])] = hex(f[13]);
  }
  return !out.empty();
}

std::string shown(std::uint32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

// Compares `mapped` with the data at every code point, reporting only the
// first few differences rather than one failure per code point.
void expectAllPointsMatch(std::uint32_t (*mapped)(std::uint32_t), const Mapping& data,
                          const char* name) {
  int differences = 0;
  for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto it = data.find(c);
    const std::uint32_t expected = it == data.end() ? c : it->second;
    const std::uint32_t actual = mapped(c);
    if (actual != expected && ++differences <= 10)
      ADD_FAILURE() << name << "(" << shown(c) << ") is " << shown(actual) << ", data says "
                    << shown(expected);
  }
  EXPECT_EQ(differences, 0) << "if the installed data is newer, rerun tools/gen_casefold.py";
}

TEST(CaseMapping, MatchesTheUnicodeDataAtEveryCodePoint) {
  Mapping folding, lowercase;
  if (!readFolding(folding) || !readLowercase(lowercase))
    GTEST_SKIP() << "no Unicode data files in /usr/share/unicode";
  expectAllPointsMatch(text::foldCase, folding, "foldCase");
  expectAllPointsMatch(text::lowerCase, lowercase, "lowerCase");
}

struct PointCase {
  std::uint32_t c;
  std::uint32_t folded;
  std::uint32_t lowered;
  const char* why;
};

TEST(CaseMapping, HandPickedPoints) {
  const PointCase cases[] = {
      {'A', 'a', 'a', "first of ASCII"},
      {'Z', 'z', 'z', "last of ASCII"},
      {'a', 'a', 'a', "already lower"},
      {'@', '@', '@', "just before A"},
      {'[', '[', '[', "just after Z"},
      {'I', 'i', 'i', "the Turkic T status is not simple folding"},
      {0x00C9, 0x00E9, 0x00E9, "E with acute"},
      {0x00D7, 0x00D7, 0x00D7, "multiplication sign inside the Latin-1 capitals"},
      {0x00DF, 0x00DF, 0x00DF, "sharp s folds to ss only in full folding"},
      {0x00B5, 0x03BC, 0x00B5, "micro sign folds to Greek mu"},
      {0x0100, 0x0101, 0x0101, "start of an alternating run"},
      {0x0101, 0x0101, 0x0101, "lower half of an alternating run"},
      {0x012E, 0x012F, 0x012F, "end of an alternating run"},
      {0x0130, 0x0130, 0x0069, "I with dot: only full and Turkic folding"},
      {0x01C5, 0x01C6, 0x01C6, "title-case digraph"},
      {0x03A3, 0x03C3, 0x03C3, "capital sigma"},
      {0x03C2, 0x03C3, 0x03C2, "final sigma"},
      {0x1E9E, 0x00DF, 0x00DF, "capital sharp s, status S"},
      {0x212A, 'k', 'k', "Kelvin sign"},
      {0x13A0, 0x13A0, 0xAB70, "Cherokee folds to the capital"},
      {0xAB70, 0x13A0, 0xAB70, "Cherokee small letter"},
      {0x10400, 0x10428, 0x10428, "Deseret, beyond the BMP"},
      {0x1E921, 0x1E943, 0x1E943, "last Adlam capital"},
      {0x4E00, 0x4E00, 0x4E00, "CJK ideograph"},
      {0xD800, 0xD800, 0xD800, "surrogate"},
      {0x10FFFF, 0x10FFFF, 0x10FFFF, "last code point"},
      {0x110000, 0x110000, 0x110000, "beyond Unicode"},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, "largest value"},
  };
  for (const PointCase& p : cases) {
    EXPECT_EQ(text::foldCase(p.c), p.folded) << shown(p.c) << " " << p.why;
    EXPECT_EQ(text::lowerCase(p.c), p.lowered) << shown(p.c) << " " << p.why;
  }
}

}  // namespace
