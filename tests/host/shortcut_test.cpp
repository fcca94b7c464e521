/*
 * Checks the making of a shortcut from the inside out: quoting a value for PowerShell, building
 * the script from quoted values, and running it through the fake platform. Paths may contain
 * apostrophes, so correct quoting is what keeps a folder such as o'neil from ending a literal
 * early and breaking the script. Success is an empty error string; a shell that fails or cannot be
 * found gives a text.
 */
#include "install/shortcut.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/constants.h"
#include "platform/fake/fake.h"

namespace {

TEST(PsQuote, DoublesEveryQuoteThatEndsAPowerShellLiteral) {
  // PowerShell also accepts U+2018 to U+201B as single quotes, so these are doubled, each by
  // itself and not by an ASCII one. Two plain quotes become six: four from doubling and two around
  // the value. Dollar signs, backticks and double quotes have no special meaning inside such a
  // literal.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"C:\\Users\\o'neil\\Desktop\\Vellumore.lnk", "'C:\\Users\\o''neil\\Desktop\\Vellumore.lnk'"},
      {"''", "''''''"},
      {"O\xE2\x80\x99Neil", "'O\xE2\x80\x99\xE2\x80\x99Neil'"},  // U+2019
      {"\xE2\x80\x98q\xE2\x80\x9A\xE2\x80\x9B",
       "'\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x9A\xE2\x80\x9A"
       "\xE2\x80\x9B\xE2\x80\x9B'"},  // U+2018, U+201A, U+201B
      // Neighbours of the typographic quotes, and everything else, pass unchanged.
      {"\xE2\x80\x97\xE2\x80\x9C\xE2\x80\x9D", "'\xE2\x80\x97\xE2\x80\x9C\xE2\x80\x9D'"},
      {"C:\\Program Files\\$env:X `n %TEMP% \"q\"", "'C:\\Program Files\\$env:X `n %TEMP% \"q\"'"},
      {"\xD0\x9C\xD0\xB8\xD1\x80 \xF0\x9F\x93\x96", "'\xD0\x9C\xD0\xB8\xD1\x80 \xF0\x9F\x93\x96'"},
      {"\xE2\x80", "'\xE2\x80'"},  // a cut-off sequence is kept byte for byte
  };
  for (const auto& c : cases) EXPECT_EQ(install::psQuote(c.first), c.second) << c.first;
}

TEST(ShortcutScript, NineLineFeedEndedLinesWithTheQuotedValuesInOrder) {
  const std::string script = install::shortcutScript(
      "C:\\D\\Vellumore.lnk", "C:\\L\\Velmor.exe", "--app", "C:\\L\\o'neil", "C:\\L\\velmor.ico,0");
  // The leading empty line is the first of the nine. The description is not a parameter but is
  // built from app::appHost.
  EXPECT_EQ(script, std::string("\n"
                                "$WshShell = New-Object -ComObject WScript.Shell\n"
                                "$Shortcut = $WshShell.CreateShortcut('C:\\D\\Vellumore.lnk')\n"
                                "$Shortcut.TargetPath = 'C:\\L\\Velmor.exe'\n"
                                "$Shortcut.Arguments = '--app'\n"
                                "$Shortcut.WorkingDirectory = 'C:\\L\\o''neil'\n"
                                "$Shortcut.IconLocation = 'C:\\L\\velmor.ico,0'\n"
                                "$Shortcut.Description = 'Vellumore desktop app - ") +
                        app::appHost + "/index2.php'\n$Shortcut.Save()\n");
  // A value that looks like a slot is not filled again.
  EXPECT_NE(install::shortcutScript("%s", "", "", "", "x")
                .find("CreateShortcut('%s')\n"
                      "$Shortcut.TargetPath = ''\n"),
            std::string::npos);
}

class CreateShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    // Only the shell is on the search path; clearing this list later stands for a machine without
    // it.
    fake::state().onPath = {"powershell"};
  }
  platform::Error create() {
    return install::createShortcut("C:\\D\\Vellumore.lnk", "C:\\L\\Velmor.exe", "--app", "C:\\L",
                                   "C:\\L\\velmor.ico,0");
  }
};

TEST_F(CreateShortcut, RunsTheShellHiddenAndWaitsForIt) {
  EXPECT_EQ(create(), "");
  ASSERT_EQ(fake::state().processes.size(), 1u);
  const fake::Process& shell = fake::state().processes[0];
  EXPECT_EQ(shell.program, "powershell");
  // The whole multi-line script travels as one argument after -Command, so no script file is
  // written. The execution policy is set for this process only.
  EXPECT_EQ(shell.args, (std::vector<std::string>{
                            "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                            install::shortcutScript("C:\\D\\Vellumore.lnk", "C:\\L\\Velmor.exe",
                                                    "--app", "C:\\L", "C:\\L\\velmor.ico,0")}));
  EXPECT_TRUE(shell.hidden);
  // Without waiting there would be no exit status to report, and the next test depends on it.
  EXPECT_TRUE(shell.waited);
}

TEST_F(CreateShortcut, ANonZeroExitOrAMissingShellIsAnError) {
  fake::state().exitStatus = [](const fake::Process&) { return 1u; };
  EXPECT_EQ(create(), "powershell exited with status 1");
  // The exit status of 1 is still set, but a shell that is not found never runs, so the lookup
  // error must be returned instead.
  fake::state().onPath.clear();
  EXPECT_EQ(create(), "run powershell: not found along PATH");
}

}  // namespace
