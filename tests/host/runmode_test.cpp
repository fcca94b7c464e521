/*
 * Checks how the program decides between printing its address, launching the app and installing
 * itself. The first recognised option wins; without one, the executable's own path decides,
 * launching from an installed copy and installing from anywhere else. The path comes through a
 * callback that counts its calls, so the tests also see whether it was asked for.
 */
#include "app/runmode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using app::RunMode;

std::string askedPath;
int pathRequests = 0;
std::string givePath() {
  ++pathRequests;
  return askedPath;
}

struct ModeCase {
  std::vector<std::string> args;
  std::string exePath;
  RunMode expected;
  // False where an option settles the mode, since the path must then not be looked up at all.
  bool asksForPath;
};

TEST(RunMode, ChosenByTheFirstOptionThenByTheExecutablesPlace) {
  const std::string downloads = "C:\\Users\\a\\Downloads\\Velmor.exe";
  const std::string installed = "C:\\Users\\a\\AppData\\Local\\Vellumore\\Velmor.exe";
  // The path test needs the exact file name and the product name somewhere in the path:
  // D:\vellumore-backup\Velmor.exe launches, Setup.exe in the installed folder installs. An empty
  // path counts as not installed.
  const ModeCase cases[] = {
      {{"Velmor.exe", "--url", "--app"}, installed, RunMode::printAddress, false},
      {{"Velmor.exe", "--app", "--url"}, downloads, RunMode::launch, false},
      {{"Velmor.exe", "foo", "/app"}, downloads, RunMode::launch, false},
      {{"Velmor.exe", "--url"}, downloads, RunMode::printAddress, false},
      // Not options: only the exact, case-sensitive whole arguments count.
      {{"Velmor.exe", "--APP"}, downloads, RunMode::install, true},
      {{"Velmor.exe", "/App", "--app=1", "-app", "--URL"}, installed, RunMode::launch, true},
      // The program's own name is never read as an option.
      {{"--app"}, downloads, RunMode::install, true},
      {{}, downloads, RunMode::install, true},
      {{"Velmor.exe"}, installed, RunMode::launch, true},
      {{"Velmor.exe"},
       "C:\\USERS\\A\\APPDATA\\LOCAL\\VELLUMORE\\VELMOR.EXE",
       RunMode::launch,
       true},
      {{"Velmor.exe"}, downloads, RunMode::install, true},
      {{"Velmor.exe"}, "D:\\vellumore-backup\\Velmor.exe", RunMode::launch, true},
      {{"Velmor.exe"},
       "C:\\Users\\a\\AppData\\Local\\Vellumore\\Setup.exe",
       RunMode::install,
       true},
      {{"Velmor.exe"}, "C:\\Vellumore\\Velmor.exe.old", RunMode::install, true},
      {{"Velmor.exe"}, "", RunMode::install, true},
  };
  for (const ModeCase& c : cases) {
    askedPath = c.exePath;
    // The counter is shared by all rows, so it has to restart for the check below to mean one call
    // or none.
    pathRequests = 0;
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(app::chooseRunMode(c.args, givePath), c.expected) << shown << "| " << c.exePath;
    EXPECT_EQ(pathRequests, c.asksForPath ? 1 : 0) << shown;
  }
}

TEST(InstalledCopy, NameIgnoresCaseByFoldingAndPathMentionsTheProduct) {
  EXPECT_TRUE(app::isInstalledCopy("E:\\Apps\\MyVellumoreStuff\\velmor.EXE"));
  EXPECT_TRUE(app::isInstalledCopy("\\\\server\\VELLUMORE\\Velmor.exe"));
  // Vellum is only part of the product name, xVelmor.exe only ends in the right file name, and the
  // bare name below has no folder to mention the product.
  EXPECT_FALSE(app::isInstalledCopy("C:\\Vellum\\Velmor.exe"));
  EXPECT_FALSE(app::isInstalledCopy("C:\\Vellumore\\xVelmor.exe"));
  EXPECT_FALSE(app::isInstalledCopy("Velmor.exe"));
}

}  // namespace
