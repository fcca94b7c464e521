/*
 * Checks path joining and splitting, UTF-8 decoding, case folding, template filling and
 * command-line quoting by comparing results with literal expected values. The join and quoting
 * tests walk tables of input and output, and print the input when a row fails. The tests share no
 * state, so they can run in any order.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.h"

namespace {

struct JoinCase {
  // Refers to strings it does not own: they live as long as the braced table that created them, so
  // a JoinCase must not be copied out to outlive it.
  std::initializer_list<std::string> elements;
  std::string expected;
};

TEST(PathJoin, FollowsTheOneJoinRule) {
  // Empty elements add no separator, and ".." removes the element before it but never a root. In
  // "a", "..", "..", "b" the first ".." cancels "a", the second has nothing left to cancel and
  // stays, giving "..\b". "C:" gets no separator, since "C:\foo" would be a different path from
  // "C:foo".
  const JoinCase cases[] = {
      {{"C:\\Users\\a\\AppData\\Local", "Vellumore"}, "C:\\Users\\a\\AppData\\Local\\Vellumore"},
      {{"C:\\Local\\", "Vellumore"}, "C:\\Local\\Vellumore"},
      {{"C:\\Local\\\\", "\\Vellumore\\"}, "C:\\Local\\Vellumore"},
      {{"", "AppData", "", "Local"}, "AppData\\Local"},
      {{"", ""}, ""},
      {{}, ""},
      {{"C:", "foo"}, "C:foo"},
      {{"C:\\", "foo"}, "C:\\foo"},
      {{"C:/Users/a", "b/c"}, "C:\\Users\\a\\b\\c"},
      {{"C:\\a\\.\\b", ".", "c"}, "C:\\a\\b\\c"},
      {{"C:\\a\\b", "..", "c"}, "C:\\a\\c"},
      {{"C:\\", "..", "a"}, "C:\\a"},
      {{"..", "a"}, "..\\a"},
      {{"a", "..", "..", "b"}, "..\\b"},
      {{"\\\\server\\share", "dir", "f.exe"}, "\\\\server\\share\\dir\\f.exe"},
      {{"\\\\server\\share\\", ".."}, "\\\\server\\share\\"},
      {{"C:\\a\\"}, "C:\\a"},
      {{"C:\\"}, "C:\\"},
      {{"\\"}, "\\"},
      {{"\\top", "x"}, "\\top\\x"},
  };
  for (const JoinCase& c : cases) {
    std::string shown;
    // Brackets make empty elements visible: two empty strings print as [][], an empty list as
    // nothing.
    for (const std::string& e : c.elements) shown += "[" + e + "]";
    EXPECT_EQ(path::join(c.elements), c.expected) << shown;
  }
}

TEST(PathParts, LastElementAndAbsoluteness) {
  EXPECT_EQ(path::lastElement("C:\\Users\\a\\Velmor.exe"), "Velmor.exe");
  EXPECT_EQ(path::lastElement("C:/x/Velmor.exe"), "Velmor.exe");
  EXPECT_EQ(path::lastElement("C:Velmor.exe"), "Velmor.exe");
  EXPECT_EQ(path::lastElement("Velmor.exe"), "Velmor.exe");
  EXPECT_EQ(path::lastElement(""), "");
  EXPECT_TRUE(path::isAbsolute("C:\\Program Files"));
  EXPECT_TRUE(path::isAbsolute("\\\\server\\share\\x"));
  EXPECT_FALSE(path::isAbsolute("Microsoft\\Edge\\Application\\msedge.exe"));
  // Drive-relative and root-relative paths still depend on the current folder or drive, so neither
  // counts as absolute.
  EXPECT_FALSE(path::isAbsolute("C:foo"));
  EXPECT_FALSE(path::isAbsolute("\\foo"));
  EXPECT_FALSE(path::isAbsolute(""));
}

TEST(Utf8, DecodesAndReplacesInvalidBytes) {
  const std::string mixed = "a\xC3\xA9\xE2\x80\x99\xF0\x9F\x93\x96";  // a é ’ 📖
  EXPECT_EQ(text::codePoints(mixed), (std::vector<std::uint32_t>{'a', 0xE9, 0x2019, 0x1F4D6}));
  EXPECT_EQ(text::lowerCase(mixed), mixed);  // re-encoded unchanged
  // Overlong form, lone continuation, truncated sequence, encoded surrogate.
  EXPECT_EQ(text::codePoints("\xC0\xAF"), (std::vector<std::uint32_t>{0xFFFD, 0xFFFD}));
  EXPECT_EQ(text::codePoints("\x80x"), (std::vector<std::uint32_t>{0xFFFD, 'x'}));
  EXPECT_EQ(text::codePoints("\xE2\x80"), (std::vector<std::uint32_t>{0xFFFD}));
  // One replacement covers all three bytes here; a decoder that replaces each maximal invalid part
  // would give three.
  EXPECT_EQ(text::codePoints("\xED\xA0\x80"), (std::vector<std::uint32_t>{0xFFFD}));
}

TEST(CaseInsensitive, FoldsBeyondAscii) {
  EXPECT_TRUE(text::equalIgnoringCase("VELMOR.EXE", "velmor.exe"));
  // A hex escape takes in every hex digit that follows, so a letter from A to F right after one
  // would need a split literal.
  EXPECT_TRUE(text::equalIgnoringCase("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"));  // ÉTÉ / été
  // Three bytes match one, so equality cannot be ruled out by comparing byte lengths.
  EXPECT_TRUE(text::equalIgnoringCase("\xE2\x84\xAA", "k"));                       // Kelvin sign
  EXPECT_FALSE(text::equalIgnoringCase("Velmor.exe", "Velmor.ex"));
  EXPECT_EQ(text::lowerCase("C:\\USERS\\\xC3\x89MILE\\VELLUMORE"),
            "c:\\users\\\xC3\xA9mile\\vellumore");
}

TEST(TextHelpers, FillTemplateAndContains) {
  // Values go in unchanged, even when they hold "%s" themselves.
  EXPECT_EQ(text::fillTemplate("(%s) [%s]", {"%s", "b"}), "(%s) [b]");
  // A slot without a value stays as literal text.
  EXPECT_EQ(text::fillTemplate("%s and %s", {"one"}), "one and %s");
  EXPECT_TRUE(text::contains("c:\\vellumore-backup\\x", "vellumore"));
}

TEST(CommandLine, QuotesWhatTheArgumentParserUndoes) {
  // Backslashes are doubled only before a quote, including the closing one. Two backslashes and a
  // quote thus become 2 * 2 + 1 = 5 backslashes and the quote. An empty argument needs its quotes
  // or it would vanish.
  const std::pair<std::string, std::string> cases[] = {
      {"--app=https://h/index2.php", "--app=https://h/index2.php"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"back\\slash", "back\\slash"},
      {"line\nfeed", "\"line\nfeed\""},
  };
  for (const auto& c : cases) EXPECT_EQ(commandline::quoteArgument(c.first), c.second) << c.first;
  EXPECT_EQ(commandline::build("C:\\Program Files\\p.exe", {"-a", "b c"}),
            "\"C:\\Program Files\\p.exe\" -a \"b c\"");
}

}  // namespace
