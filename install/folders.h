// The per-user folders that installation writes to, from the environment and
// the home folder only, read afresh at every call.
#pragma once

#include <string>

namespace install {

std::string appDir();
std::string desktopDir();
std::string startMenuDir();

}  // namespace install
