/*
 * Checks how the install, desktop and Start Menu folders are built from environment variables,
 * with the home folder as fallback. Inputs go into the fake platform's global state, then the
 * paths returned by the install functions are compared as exact strings. Both tests call
 * fake::reset() before setting values, so nothing carries over from earlier tests.
 */
#include "install/folders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/fake/fake.h"

namespace {

struct FolderCase {
  std::map<std::string, std::string> environment;
  std::string home;
  std::string appDir, desktopDir, startMenuDir;
};

TEST(Folders, FromTheEnvironmentElseTheHomeFolder) {
  const std::string programs = "Microsoft\\Windows\\Start Menu\\Programs";
  const FolderCase cases[] = {
      {{{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"},
        {"APPDATA", "C:\\Users\\a\\AppData\\Roaming"},
        {"USERPROFILE", "C:\\Users\\a"}},
       "C:\\Users\\a",
       "C:\\Users\\a\\AppData\\Local\\Vellumore",
       "C:\\Users\\a\\Desktop",
       "C:\\Users\\a\\AppData\\Roaming\\" + programs},
      {{{"LOCALAPPDATA", "C:\\Local\\"}, {"APPDATA", "D:\\Roam"}, {"USERPROFILE", "E:\\P\\"}},
       "",
       "C:\\Local\\Vellumore",
       "E:\\P\\Desktop",
       "D:\\Roam\\" + programs},
      // Unset and empty variables both fall back to the home folder.
      {{{"LOCALAPPDATA", ""}, {"APPDATA", ""}},
       "C:\\Users\\a",
       "C:\\Users\\a\\AppData\\Local\\Vellumore",
       "C:\\Users\\a\\Desktop",
       "C:\\Users\\a\\AppData\\Roaming\\" + programs},
      // With no home either, the paths are relative to the current folder.
      {{}, "", "AppData\\Local\\Vellumore", "Desktop", "AppData\\Roaming\\" + programs},
  };
  for (const FolderCase& c : cases) {
    fake::reset();
    fake::state().environment = c.environment;
    fake::state().home = c.home;
    EXPECT_EQ(install::appDir(), c.appDir);
    EXPECT_EQ(install::desktopDir(), c.desktopDir);
    EXPECT_EQ(install::startMenuDir(), c.startMenuDir);
  }
}

// Nothing is reset between the two calls, so a path cached by the first would still be
// C:\One\Vellumore in the second.
TEST(Folders, ReadTheEnvironmentAfreshAtEachCall) {
  fake::reset();
  fake::state().environment["LOCALAPPDATA"] = "C:\\One";
  EXPECT_EQ(install::appDir(), "C:\\One\\Vellumore");
  fake::state().environment["LOCALAPPDATA"] = "C:\\Two";
  EXPECT_EQ(install::appDir(), "C:\\Two\\Vellumore");
}

}  // namespace
