#include "platform/command_line.h"

#include <cstddef>

namespace commandline {

std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows; then each is doubled.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string build(const std::string& programPath, const std::vector<std::string>& args) {
  // The program name is read up to the closing quote, without escapes; a
  // Windows path cannot hold a quote.
  std::string line = "\"" + programPath + "\"";
  for (const std::string& arg : args) {
    line += ' ';
    line += quoteArgument(arg);
  }
  return line;
}

}  // namespace commandline
