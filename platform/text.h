// Text helpers that are pure computation, shared by the Windows build and the
// host tests: UTF-8 code points, case mapping, Windows path joining.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace text {

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD.
std::vector<std::uint32_t> codePoints(const std::string& utf8);

// Unicode simple case folding and simple lower-casing of one code point.
std::uint32_t foldCase(std::uint32_t c);
std::uint32_t lowerCase(std::uint32_t c);

std::string foldCase(const std::string& s);
std::string lowerCase(const std::string& s);
bool equalIgnoringCase(const std::string& a, const std::string& b);

bool contains(const std::string& haystack, const std::string& needle);
// Replaces each "%s" of `tmpl`, in order, with the next of `values`, unchanged.
std::string fillTemplate(const std::string& tmpl, const std::vector<std::string>& values);

}  // namespace text

namespace path {

// Joins the non-empty elements with one backslash and cleans the result.
std::string join(std::initializer_list<std::string> elements);
// Forward slashes to backslashes, repeated separators collapsed, "." dropped,
// ".." removing the element before it, no trailing separator but at a root.
std::string clean(const std::string& p);
// The last element of a path: what follows its last separator.
std::string lastElement(const std::string& p);
bool isAbsolute(const std::string& p);

}  // namespace path
