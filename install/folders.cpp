#include "install/folders.h"

#include "app/constants.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace install {

std::string appDir() {
  const std::string local = platform::environmentVariable("LOCALAPPDATA");
  if (!local.empty()) return path::join({local, app::appName});
  return path::join({platform::homeFolder(), "AppData", "Local", app::appName});
}

std::string desktopDir() {
  const std::string profile = platform::environmentVariable("USERPROFILE");
  return path::join({profile.empty() ? platform::homeFolder() : profile, "Desktop"});
}

std::string startMenuDir() {
  const std::string roaming = platform::environmentVariable("APPDATA");
  if (!roaming.empty())
    return path::join({roaming, "Microsoft", "Windows", "Start Menu", "Programs"});
  return path::join({platform::homeFolder(), "AppData", "Roaming", "Microsoft", "Windows",
                     "Start Menu", "Programs"});
}

}  // namespace install
