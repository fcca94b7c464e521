#include "install/placement.h"

#include <cstddef>
#include <vector>

#include "platform/text.h"

namespace install {

namespace {

platform::Error copyContent(platform::File from, const std::string& src, platform::File to,
                            const std::string& tmp) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    std::size_t got = 0;
    platform::Error error = platform::readFile(from, src, buffer.data(), buffer.size(), got);
    if (!error.empty() || got == 0) return error;
    error = platform::writeFile(to, tmp, buffer.data(), got);
    if (!error.empty()) return error;
  }
}

// Steps after `src` is open; the caller closes `src` whatever happens here.
platform::Error copyOpenFile(platform::File from, const std::string& src, const std::string& dst) {
  const std::string tmp = dst + ".tmp";
  platform::File to = 0;
  platform::Error error = platform::createForWriting(tmp, 0666, to);
  if (!error.empty()) return error;
  error = copyContent(from, src, to, tmp);
  // The rename is journalled but the data is not: unflushed, a power cut
  // soon after could leave a program of zeros where the old one worked.
  if (error.empty()) error = platform::flushFile(to, tmp);
  if (!error.empty()) {
    platform::closeFile(to, tmp);
    return error;
  }
  error = platform::closeFile(to, tmp);
  if (!error.empty()) return error;
  // No removal of `dst` first: the rename replaces it, and a refused rename
  // must leave the old copy in place.
  return platform::renameReplacing(tmp, dst);
}

std::string fullPathOrEmpty(const std::string& p) {
  std::string absolute;
  return platform::fullPath(p, absolute).empty() ? absolute : std::string();
}

}  // namespace

platform::Error copyFile(const std::string& src, const std::string& dst) {
  platform::File from = 0;
  platform::Error error = platform::openForReading(src, from);
  if (!error.empty()) return error;
  error = copyOpenFile(from, src, dst);
  platform::closeFile(from, src);
  return error;
}

bool samePath(const std::string& a, const std::string& b) {
  return text::equalIgnoringCase(fullPathOrEmpty(a), fullPathOrEmpty(b));
}

}  // namespace install
