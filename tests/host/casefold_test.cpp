#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/text.h"

namespace {

// The generated tables themselves, for the Unicode version they record.
namespace table {
#include "platform/casefold_table.inc"
}  // namespace table

using Mapping = std::unordered_map<std::uint32_t, std::uint32_t>;

// The committed fields the table was made from (tools/gen_casefold.py).
const char kCaseMap[] = VELMOR_SOURCE_DIR "/tools/casemap.txt";
// Whatever Unicode data the machine has, possibly another version.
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

struct CaseData {
  std::string version;  // empty where the data does not say
  Mapping folding, lowercase;
};

// The "X.Y.Z" that follows `prefix` at the start of one of the first lines.
std::string versionAfter(const std::string& path, const std::string& prefix) {
  std::ifstream in(path);
  std::string line;
  for (int i = 0; i < 5 && std::getline(in, line); ++i) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    // "15.0.0" out of "15.0.0.txt" or "15.0.0: ..."
    std::string version = line.substr(prefix.size());
    version.erase(std::min(version.find_first_not_of("0123456789."), version.size()));
    while (!version.empty() && version.back() == '.') version.pop_back();
    return version;
  }
  return "";
}

// "code;lowercase;folding", either mapping empty where the point maps to itself.
bool readCaseMap(CaseData& out) {
  out.version = versionAfter(kCaseMap, "# Unicode ");
  std::ifstream in(kCaseMap);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = fields(line);
    if (f.size() > 1 && !f[1].empty()) out.lowercase[hex(f[0])] = hex(f[1]);
    if (f.size() > 2 && !f[2].empty()) out.folding[hex(f[0])] = hex(f[2]);
  }
  return !out.folding.empty() && !out.lowercase.empty();
}

// CaseFolding.txt's "code; status; mapping; # name", keeping the simple
// statuses C and S, and field 13 of UnicodeData.txt, the simple lowercase.
bool readInstalledData(CaseData& out) {
  out.version = versionAfter(kCaseFolding, "# CaseFolding-");
  std::ifstream folding(kCaseFolding);
  for (std::string line; std::getline(folding, line);) {
    const std::vector<std::string> f = fields(line.substr(0, line.find('#')));
    if (f.size() >= 3 && (f[1] == "C" || f[1] == "S")) out.folding[hex(f[0])] = hex(f[2]);
  }
  std::ifstream data(kUnicodeData);
  for (std::string line; std::getline(data, line);) {
    const std::vector<std::string> f = fields(line);
    if (f.size() > 13 && !f[13].empty()) out.lowercase[hex(f[0])] = hex(f[13]);
  }
  return !out.folding.empty() && !out.lowercase.empty();
}

std::string shown(std::uint32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

struct Differences {
  int count = 0;
  std::vector<std::string> first;  // described, at most ten
};

// Where `mapped` and the data disagree, over every code point.
Differences compare(std::uint32_t (*mapped)(std::uint32_t), const Mapping& data,
                    const char* name) {
  Differences out;
  for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto it = data.find(c);
    const std::uint32_t expected = it == data.end() ? c : it->second;
    const std::uint32_t actual = mapped(c);
    if (actual != expected && ++out.count <= 10)
      out.first.push_back(std::string(name) + "(" + shown(c) + ") is " + shown(actual) +
                          ", data says " + shown(expected));
  }
  return out;
}

void expectNoDifferences(const CaseData& data) {
  for (const Differences& d : {compare(text::foldCase, data.folding, "foldCase"),
                               compare(text::lowerCase, data.lowercase, "lowerCase")}) {
    for (const std::string& line : d.first) ADD_FAILURE() << line;
    EXPECT_EQ(d.count, 0) << "Unicode " << data.version;
  }
}

TEST(CaseMapping, MatchesTheDataOfItsUnicodeVersionAtEveryCodePoint) {
  CaseData data;
  ASSERT_TRUE(readCaseMap(data)) << "cannot read " << kCaseMap;
  ASSERT_EQ(data.version, table::kUnicodeVersion)
      << kCaseMap << " is not the data the table was made from: rerun tools/gen_casefold.py";
  expectNoDifferences(data);
}

// The installed data checks the committed fields where it is the same
// version; any other version only shows what would change if the table
// moved to it, because which paths count as the same must not move with
// whatever the machine has.
TEST(CaseMapping, InstalledUnicodeDataAgreesWhereItIsTheSameVersion) {
  CaseData installed;
  if (!readInstalledData(installed)) GTEST_SKIP() << "no Unicode data files in /usr/share/unicode";
  if (installed.version == table::kUnicodeVersion) {
    expectNoDifferences(installed);
    return;
  }
  std::printf("The table is Unicode %s; the installed data is %s. For information:\n",
              table::kUnicodeVersion,
              installed.version.empty() ? "of an unknown version" : installed.version.c_str());
  for (const Differences& d : {compare(text::foldCase, installed.folding, "foldCase"),
                               compare(text::lowerCase, installed.lowercase, "lowerCase")}) {
    for (const std::string& line : d.first) std::printf("  %s\n", line.c_str());
    if (d.count > 10) std::printf("  and %d more\n", d.count - 10);
  }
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
