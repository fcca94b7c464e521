// Which of the three jobs this run does.
#pragma once

#include <string>
#include <vector>

namespace app {

enum class RunMode { launch, printAddress, install };

// The installed copy is a file named like ours in a folder whose path
// mentions the product.
bool isInstalledCopy(const std::string& exePath);

// The whole choice; `exePath` is asked for only when no option decides.
RunMode chooseRunMode(const std::vector<std::string>& args, std::string (*exePath)());

}  // namespace app
