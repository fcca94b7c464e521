// Windows command lines with the quoting that the child's argument parser
// (the C runtime's, and CommandLineToArgvW's) undoes.
#pragma once

#include <string>
#include <vector>

namespace commandline {

std::string quoteArgument(const std::string& arg);

// The program's path, always quoted, then each argument.
std::string build(const std::string& programPath, const std::vector<std::string>& args);

}  // namespace commandline
