// Putting a file in place without ever leaving the destination half-written.
#pragma once

#include <string>

#include "platform/platform.h"

namespace install {

// Copies `src` to `dst` through `dst` + ".tmp", renamed over `dst` once closed.
platform::Error copyFile(const std::string& src, const std::string& dst);

// Whether two paths name the same file closely enough to skip a copy.
bool samePath(const std::string& a, const std::string& b);

}  // namespace install
