#include "app/runmode.h"

#include <cstddef>

#include "app/constants.h"
#include "platform/text.h"

namespace app {

namespace {

// The first option among `args` (the program's own name first) decides.
// `decided` is false when no argument is an option.
RunMode runModeFromArguments(const std::vector<std::string>& args, bool& decided) {
  decided = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--app" || args[i] == "/app") return RunMode::launch;
    if (args[i] == "--url") return RunMode::printAddress;
  }
  decided = false;
  return RunMode::install;
}

}  // namespace

bool isInstalledCopy(const std::string& exePath) {
  return text::equalIgnoringCase(path::lastElement(exePath), exeName) &&
         text::contains(text::lowerCase(exePath), text::lowerCase(appName));
}

RunMode chooseRunMode(const std::vector<std::string>& args, std::string (*exePath)()) {
  bool decided = false;
  const RunMode mode = runModeFromArguments(args, decided);
  if (decided) return mode;
  return isInstalledCopy(exePath()) ? RunMode::launch : RunMode::install;
}

}  // namespace app
