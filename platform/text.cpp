/*
 * Decodes UTF-8 to code points and encodes it back around a per-point mapping, and tidies Windows
 * paths by text alone, without asking the file system. Case conversion of a string runs through
 * codePoints, the one-point mapping and appendUtf8, so malformed input comes out as valid UTF-8
 * holding U+FFFD. On the path side, join glues elements together and hands the result to clean,
 * which takes the root off with splitRoot and resolves the rest on a stack of elements. No state
 * is kept between calls.
 */
#include "platform/text.h"

#include <cstddef>

namespace text {

namespace {

constexpr std::uint32_t replacement = 0xFFFD;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length and payload bits of a sequence's lead byte; 0 for an invalid lead.
int sequenceLength(unsigned char lead, std::uint32_t& bits) {
  if (lead < 0x80) {
    bits = lead;
    return 1;
  }
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. A stray
  // continuation byte such as 0x80 matches no range and ends up as 0.
  if (lead >= 0xC2 && lead < 0xE0) {
    bits = lead & 0x1F;
    return 2;
  }
  if (lead >= 0xE0 && lead < 0xF0) {
    bits = lead & 0x0F;
    return 3;
  }
  if (lead >= 0xF0 && lead < 0xF5) {
    bits = lead & 0x07;
    return 4;
  }
  return 0;
}

// `length` indexes the table, so it must lie in 0 to 4. E0 80 80 decodes to 0, below 0x800, and is
// refused as overlong; F4 90 80 80 gives 0x110000 and is refused as too large.
bool isValidPoint(std::uint32_t c, int length) {
  static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  return c >= smallest[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void appendUtf8(std::string& out, std::uint32_t c) {
  // Values that UTF-8 cannot carry are swapped first, so the branches below meet encodable points
  // only. U+20AC takes the three-byte branch and gives E2 82 AC.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <typename Map>
std::string mapPoints(const std::string& s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::uint32_t c : codePoints(s)) appendUtf8(out, map(c));
  return out;
}

}  // namespace

std::vector<std::uint32_t> codePoints(const std::string& s) {
  std::vector<std::uint32_t> points;
  points.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t c = 0;
    const int length = sequenceLength(static_cast<unsigned char>(s[i]), c);
    int taken = 1;
    // Stops at the first byte that is no continuation and leaves it to start the next sequence: E2
    // 82 41 yields U+FFFD and then "A". ED A0 80 is complete but a surrogate, so its three bytes
    // yield one U+FFFD.
    while (taken < length && i + taken < s.size() &&
           isContinuation(static_cast<unsigned char>(s[i + taken]))) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + taken]) & 0x3F);
      ++taken;
    }
    const bool whole = length != 0 && taken == length && isValidPoint(c, length);
    points.push_back(whole ? c : replacement);
    i += whole ? length : taken;
  }
  return points;
}

std::string foldCase(const std::string& s) {
  // The lambda picks the code point overload; the bare overloaded name would leave the template
  // parameter undeducible.
  return mapPoints(s, [](std::uint32_t c) { return foldCase(c); });
}

std::string lowerCase(const std::string& s) {
  return mapPoints(s, [](std::uint32_t c) { return lowerCase(c); });
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return foldCase(a) == foldCase(b);
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string fillTemplate(const std::string& tmpl, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // Inserted text is not scanned again, so a "%s" inside a value stays. Once the values run out,
    // further "%s" are copied as they are, and surplus values are ignored. There is no escape:
    // "%%s" with "x" gives "%x".
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && next < values.size()) {
      out += values[next++];
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace text

namespace path {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isBareDrive(const std::string& p) {
  return p.size() == 2 && isDriveLetter(p[0]) && p[1] == ':';
}

// Splits off the root: "C:\", "C:", "\", or "\\server\share\". `rest` is
// what follows it; `anchored` tells whether ".." may climb past the start.
std::string splitRoot(const std::string& p, std::size_t& rest, bool& anchored) {
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    std::string root = "\\\\";
    std::size_t i = 2;
    // Server and share both belong to the root, so ".." cannot remove them: "//srv/share/../x"
    // cleans to "\\srv\share\x".
    for (int part = 0; part < 2 && i < p.size(); ++part) {
      while (i < p.size() && isSeparator(p[i])) ++i;
      const std::size_t start = i;
      while (i < p.size() && !isSeparator(p[i])) ++i;
      if (i > start) root += p.substr(start, i - start) + "\\";
    }
    rest = i;
    anchored = true;
    return root;
  }
  std::string root;
  std::size_t i = 0;
  if (p.size() >= 2 && isDriveLetter(p[0]) && p[1] == ':') {
    root = p.substr(0, 2);
    i = 2;
  }
  anchored = i < p.size() && isSeparator(p[i]);
  if (anchored) root += '\\';
  rest = i;
  return root;
}

}  // namespace

std::string clean(const std::string& p) {
  std::size_t i = 0;
  bool anchored = false;
  const std::string root = splitRoot(p, i, anchored);
  std::vector<std::string> elements;
  while (i < p.size()) {
    while (i < p.size() && isSeparator(p[i])) ++i;
    const std::size_t start = i;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    const std::string element = p.substr(start, i - start);
    if (element.empty() || element == ".") continue;
    // A ".." cancels a named element before it. With none left it is dropped under an anchored
    // root, so "C:\a\..\..\b" gives "C:\b", but kept in a relative path, where "..\..\a" must
    // still climb twice.
    if (element == ".." && !elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else if (element != ".." || !anchored) {
      elements.push_back(element);
    }
  }
  std::string out = root;
  for (std::size_t n = 0; n < elements.size(); ++n) {
    if (n > 0) out += '\\';
    out += elements[n];
  }
  return out;
}

std::string join(std::initializer_list<std::string> elements) {
  std::string joined;
  for (const std::string& element : elements) {
    if (element.empty()) continue;
    // "C:" joined with "a" stays "C:a", relative to that drive's current folder; a backslash would
    // turn it into a path from the drive's root.
    if (!joined.empty() && !isSeparator(joined.back()) && !isBareDrive(joined)) joined += '\\';
    joined += element;
  }
  return clean(joined);
}

std::string lastElement(const std::string& p) {
  std::size_t start = p.find_last_of("\\/");
  // Without a separator, a drive's colon ends the prefix: "C:name" gives "name".
  if (start == std::string::npos) start = isBareDrive(p.substr(0, 2)) ? 1 : std::string::npos;
  return start == std::string::npos ? p : p.substr(start + 1);
}

// "C:a" and "\a" do not count, since each still depends on the current folder or drive.
bool isAbsolute(const std::string& p) {
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) return true;
  return p.size() >= 3 && isDriveLetter(p[0]) && p[1] == ':' && isSeparator(p[2]);
}

}  // namespace path
