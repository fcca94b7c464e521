// Entry point: one decision per run, then the job that it names.
#include <string>

#include "app/constants.h"
#include "app/runmode.h"
#include "install/install.h"
#include "launch/launch.h"
#include "platform/platform.h"

namespace {

// An unreadable path counts as empty, which no installed copy has.
std::string runningExecutable() {
  std::string path;
  return platform::executablePath(path).empty() ? path : std::string();
}

}  // namespace

int main() {
  platform::loadLibrariesFromSystemFolderOnly();
  switch (app::chooseRunMode(platform::arguments(), runningExecutable)) {
    case app::RunMode::launch:
      launch::launchApp();
      break;
    case app::RunMode::printAddress:
      platform::writeStandardOutput(std::string(app::appURL) + "\n");
      break;
    case app::RunMode::install:
      install::install();
      break;
  }
  return 0;
}
