#include "install/install.h"

#include <cstddef>

#include "app/constants.h"
#include "app/messages.h"
#include "assets/logo_icon.h"
#include "install/folders.h"
#include "install/placement.h"
#include "install/shortcut.h"
#include "launch/launch.h"
#include "platform/text.h"

namespace install {

const char readmeText[] =
    "Vellumore Desktop App\n"
    "\n"
    "Domain: " VELMOR_APP_URL
    "\n"
    "\n"
    "This rebuilt 64-bit launcher does not run or spawn local PHP.\n"
    "It opens the online Bible app directly at index2.php, which fixes the old \"spawn php "
    "ENOENT\" startup error.\n";

const char completionText[] =
    "Installation complete.\n"
    "\n"
    "The old PHP startup error is fixed.\n"
    "\n"
    "The app will now open:\n" VELMOR_APP_URL;

namespace {

platform::Error writeBytes(const std::string& path, const char* data, std::size_t size) {
  platform::File file = 0;
  platform::Error error = platform::createForWriting(path, 0644, file);
  if (!error.empty()) return error;
  error = platform::writeFile(file, path, data, size);
  const platform::Error closed = platform::closeFile(file, path);
  return error.empty() ? closed : error;
}

void failIf(const platform::Error& error, const char* prefix) {
  if (!error.empty()) app::fatal(prefix + error);
}

std::string runningExecutable() {
  std::string self;
  failIf(platform::executablePath(self), "Cannot locate installer: ");
  return self;
}

// The shortcut folders are looked up again at each use.
void makeShortcuts(const std::string& target, const std::string& dir,
                   const std::string& iconLocation) {
  platform::makeFolders(startMenuDir(), 0755);
  platform::makeFolders(desktopDir(), 0755);
  createShortcut(path::join({desktopDir(), app::shortcutName}), target, "--app", dir, iconLocation);
  createShortcut(path::join({startMenuDir(), app::shortcutName}), target, "--app", dir,
                 iconLocation);
}

}  // namespace

platform::Error writeText(const std::string& path, const std::string& text) {
  return writeBytes(path, text.data(), text.size());
}

void install() {
  const std::string dir = appDir();
  failIf(platform::makeFolders(dir, 0755), "Installation failed: ");
  const std::string self = runningExecutable();
  const std::string target = path::join({dir, app::exeName});
  if (!samePath(self, target)) failIf(copyFile(self, target), "Failed to install app: ");
  const std::string icon = path::join({dir, app::iconName});
  failIf(writeBytes(icon, reinterpret_cast<const char*>(logoIcon), logoIconSize()),
         "Failed to write logo icon: ");
  writeText(path::join({dir, app::readmeName}), readmeText);
  makeShortcuts(target, dir, icon + ",0");
  app::message(app::installerTitle, completionText);
  launch::launchApp();
}

}  // namespace install
