/*
 * Runs the whole installation against the fake platform and inspects what it leaves behind: files,
 * folders, started processes, messages and the order of log entries. The fixture sets up a user
 * profile with the program in Downloads, and tests then inject failures by operation and path
 * before calling run(). Failures fall into two groups: those that stop the installation with a
 * message and exit code 1, and those of shortcuts or the README, which must not keep the app from
 * opening.
 */
#include "install/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/constants.h"
#include "install/shortcut.h"
#include "platform/fake/fake.h"

namespace {

const std::string local = "C:\\Users\\a\\AppData\\Local";
// Built from the constant above it, so the definition order matters: namespace-scope objects in
// one source file are initialised from top to bottom.
const std::string dir = local + "\\Vellumore";
const std::string desktop = "C:\\Users\\a\\Desktop";
const std::string startMenu =
    "C:\\Users\\a\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
const std::string self = "C:\\Users\\a\\Downloads\\Velmor.exe";
const std::string url = std::string("https://") + app::appHost + "/index2.php";

// Reads the icon in binary mode, since text mode on Windows would alter line-end bytes. A file
// that cannot be opened gives an empty string, not an error.
std::string assetBytes() {
  std::ifstream in(VELMOR_ICON_FILE, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    auto& env = fake::state().environment;
    env["LOCALAPPDATA"] = local;
    env["APPDATA"] = "C:\\Users\\a\\AppData\\Roaming";
    env["USERPROFILE"] = "C:\\Users\\a";
    fake::state().executablePath = self;
    // PowerShell serves the two shortcuts and rundll32 the final launch. No Edge file is added, so
    // opening the app falls through to rundll32.
    fake::state().onPath = {"powershell", "rundll32"};
    fake::addFile(self, "the running program");
  }
  // Runs install; the exit code when it ended the process, else -1.
  static int run() {
    // The fake platform throws fake::Exit where the real one would end the process, which lets a
    // test go on to check the state left at that point.
    try {
      install::install();
    } catch (const fake::Exit& exit) {
      return exit.code;
    }
    return -1;
  }
  static std::vector<fake::Process> processes() { return fake::state().processes; }
  static std::vector<std::pair<std::string, std::string>> messages() {
    return fake::state().messages;
  }
};

TEST_F(Install, AFirstRunPlacesEverythingThenOpensTheApp) {
  EXPECT_EQ(run(), -1);
  EXPECT_EQ(fake::fileContent(dir + "\\Velmor.exe"), "the running program");
  EXPECT_EQ(fake::fileContent(dir + "\\velmor.ico"), assetBytes());
  // Pins the size as well, because an unreadable asset would make the expected bytes empty and the
  // comparison above meaningless.
  EXPECT_EQ(assetBytes().size(), 90659u);
  EXPECT_EQ(fake::fileContent(dir + "\\README.txt"),
            "Vellumore Desktop App\n\nDomain: " + url +
                "\n\nThis rebuilt 64-bit launcher does not run or spawn local PHP.\n"
                "It opens the online Bible app directly at index2.php, which fixes the old "
                "\"spawn php ENOENT\" startup error.\n");
  EXPECT_FALSE(fake::hasFile(dir + "\\Velmor.exe.tmp"));

  const auto shells = processes();
  // Two shortcut shells, then the launcher. ASSERT stops the test here on any other count, which
  // keeps the indexing below in range.
  ASSERT_EQ(shells.size(), 3u);
  const std::string lnks[] = {desktop + "\\Vellumore.lnk", startMenu + "\\Vellumore.lnk"};
  for (int i = 0; i < 2; ++i) {
    // The script is the last argument. Desktop comes before Start Menu, and both links point at
    // the installed copy with --app, not at the downloaded file.
    EXPECT_EQ(shells[i].args.back(), install::shortcutScript(lnks[i], dir + "\\Velmor.exe", "--app",
                                                             dir, dir + "\\velmor.ico,0"));
  }
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].first, "Vellumore Installer");
  EXPECT_EQ(messages()[0].second,
            "Installation complete.\n\nThe old PHP startup error is fixed.\n\nThe app will now "
            "open:\n" +
                url);
  // The app opens only after the user has dismissed the completion message.
  const auto& log = fake::state().log;
  const auto box = std::find(log.begin(), log.end(), "message Vellumore Installer");
  ASSERT_NE(box, log.end());
  // The search starts at the message entry, so a start logged only before the message would not be
  // found.
  EXPECT_NE(std::find(box, log.end(), "start rundll32"), log.end());
  EXPECT_EQ(shells[2].program, "rundll32");
  // SetUp adds neither shortcut folder, so the installation has to create them. The set is looked
  // up by fake::key, not by the raw path.
  EXPECT_TRUE(fake::state().folders.count(fake::key(desktop)));
  EXPECT_TRUE(fake::state().folders.count(fake::key(startMenu)));
}

TEST_F(Install, TheInstalledCopyIsNotCopiedOntoItself) {
  // The same path as the installed program but in different letter case, so an exact string
  // comparison would miss that source and destination are one file.
  fake::state().executablePath = "c:\\users\\A\\appdata\\local\\vellumore\\VELMOR.EXE";
  fake::addFile(dir + "\\Velmor.exe", "installed");
  EXPECT_EQ(run(), -1);
  EXPECT_EQ(fake::fileContent(dir + "\\Velmor.exe"), "installed");
  const auto& log = fake::state().log;
  // Copying a file onto itself would leave the same content, so it is the missing create entry
  // that shows the copy was skipped.
  EXPECT_EQ(std::find(log.begin(), log.end(), "create " + dir + "\\Velmor.exe.tmp"), log.end());
}

TEST_F(Install, FailedShortcutsAndReadmeStillCompleteAndOpenTheApp) {
  fake::state().exitStatus = [](const fake::Process&) { return 1u; };
  fake::state().failures["create " + dir + "\\README.txt"] = "Access is denied.";
  // Even with the desktop folder refused, three processes are expected below: the shortcut script
  // is still run for it.
  fake::state().failures["mkdir " + desktop] = "Access is denied.";
  EXPECT_EQ(run(), -1);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].second.substr(0, 22), "Installation complete.");
  ASSERT_EQ(processes().size(), 3u);
  EXPECT_EQ(processes()[2].program, "rundll32");
}

struct FatalCase {
  std::string failing;
  std::string message;
};

// The README must be absent and no process started after any of these failures, which places both
// the README and the shortcuts after the icon is written.
TEST_F(Install, EachFatalStepShowsItsMessageAndExitsWithOne) {
  const FatalCase cases[] = {
      {"mkdir " + dir, "Installation failed: mkdir " + dir + ": Access is denied."},
      {"exe", "Cannot locate installer: GetModuleFileNameW: fake failure"},
      {"rename " + dir + "\\Velmor.exe.tmp", "Failed to install app: rename " + dir +
                                                 "\\Velmor.exe.tmp " + dir +
                                                 "\\Velmor.exe: Access is denied."},
      {"create " + dir + "\\velmor.ico",
       "Failed to write logo icon: open " + dir + "\\velmor.ico: Access is denied."},
  };
  for (const FatalCase& c : cases) {
    // Starts over for every row; otherwise the messages and injected failures of the previous row
    // would still be there.
    SetUp();
    // "exe" is only a marker in this table: the program path lookup fails through its own flag,
    // not through an entry in failures.
    if (c.failing == "exe")
      fake::state().executablePathFails = true;
    else
      fake::state().failures[c.failing] = "Access is denied.";
    EXPECT_EQ(run(), 1) << c.failing;
    ASSERT_EQ(messages().size(), 1u) << c.failing;
    EXPECT_EQ(messages()[0], std::make_pair(std::string("Vellumore Installer"), c.message));
    EXPECT_TRUE(processes().empty()) << "nothing runs after a fatal step: " << c.failing;
    EXPECT_FALSE(fake::hasFile(dir + "\\README.txt")) << c.failing;
  }
}

TEST_F(Install, AFileWhereTheFolderGoesIsAMkdirError) {
  fake::addFile(dir, "not a folder");
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(messages().size(), 1u);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(messages()[0].second.rfind("Installation failed: mkdir " + dir + ": ", 0), 0u);
}

}  // namespace
