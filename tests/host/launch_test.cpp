/*
 * Checks how the app's address gets opened: Edge in app mode from a fixed list of places, then the
 * default handler through rundll32, then a message asking the user to open it by hand. The fixture
 * supplies the folder variables and rundll32 but no browser, so a test adds the Edge files it
 * needs. Results are read from the processes and messages the fake platform records.
 */
#include "launch/launch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/constants.h"
#include "platform/fake/fake.h"

namespace {

const std::string edgeTail = "\\Microsoft\\Edge\\Application\\msedge.exe";

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    env()["ProgramFiles(x86)"] = "C:\\Program Files (x86)";
    env()["ProgramFiles"] = "C:\\Program Files";
    env()["LOCALAPPDATA"] = "C:\\Users\\a\\AppData\\Local";
    fake::state().onPath = {"rundll32"};
  }
  // Returns a reference, so tests can change or erase variables between calls.
  static std::map<std::string, std::string>& env() { return fake::state().environment; }
  static const std::vector<fake::Process>& started() { return fake::state().processes; }
};

TEST_F(Launch, CandidatesInTheirFixedOrder) {
  env()["LOCALAPPDATA"] = "C:\\Users\\a\\AppData\\Local\\";
  EXPECT_EQ(launch::browserCandidates(),
            (std::vector<std::string>{"C:\\Program Files (x86)" + edgeTail,
                                      "C:\\Program Files" + edgeTail,
                                      "C:\\Users\\a\\AppData\\Local" + edgeTail}));
  // A missing variable keeps its slot in the list and leaves a relative path there, so the other
  // candidates do not shift.
  env().erase("ProgramFiles");
  EXPECT_EQ(launch::browserCandidates()[1], "Microsoft\\Edge\\Application\\msedge.exe");
}

TEST_F(Launch, StartsTheFirstEdgeThatIsThereInAppMode) {
  fake::addFile("C:\\Program Files (x86)" + edgeTail, "");
  fake::addFile("C:\\Program Files" + edgeTail, "");
  launch::launchApp();
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0].program, "C:\\Program Files (x86)" + edgeTail);
  // The switch and the address form a single argument, joined by the equals sign.
  EXPECT_EQ(started()[0].args, std::vector<std::string>{std::string("--app=") + app::appURL});
  EXPECT_FALSE(started()[0].hidden);
  EXPECT_FALSE(started()[0].waited);
  EXPECT_TRUE(fake::state().messages.empty());
}

TEST_F(Launch, SkipsFoldersMissingFilesAndFailedStarts) {
  // A folder with the browser's exact path: existing is not enough, the candidate must be a file.
  fake::addFolder("C:\\Program Files (x86)" + edgeTail);
  fake::addFile("C:\\Program Files" + edgeTail, "");
  fake::addFile("C:\\Users\\a\\AppData\\Local" + edgeTail, "");
  fake::state().failures["start C:\\Program Files" + edgeTail] = "Access is denied.";
  launch::launchApp();
  // The refused start leaves no entry among the processes, so only the third candidate is counted.
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0].program, "C:\\Users\\a\\AppData\\Local" + edgeTail);
}

TEST_F(Launch, NeverStartsAnEdgeRelativeToTheCurrentFolder) {
  // With no variables set, the candidates are bare relative paths. Starting one would run whatever
  // program lies under the current folder, so the launch must go to rundll32 instead.
  env().clear();
  fake::addFile("C:\\cwd\\Microsoft\\Edge\\Application\\msedge.exe", "");
  launch::launchApp();
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0].program, "rundll32");
}

TEST_F(Launch, FallsBackToTheDefaultHandlerHidden) {
  // Edge is present but refuses to start, so the fallback covers failed starts as well as a
  // missing browser.
  fake::state().failures["start C:\\Users\\a\\AppData\\Local" + edgeTail] = "Access is denied.";
  fake::addFile("C:\\Users\\a\\AppData\\Local" + edgeTail, "");
  launch::launchApp();
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0].program, "rundll32");
  EXPECT_EQ(started()[0].args,
            (std::vector<std::string>{"url.dll,FileProtocolHandler", app::appURL}));
  EXPECT_TRUE(started()[0].hidden);
  EXPECT_FALSE(started()[0].waited);
  EXPECT_TRUE(fake::state().messages.empty());
}

TEST_F(Launch, NamesTheAddressWhenNothingStarts) {
  // With rundll32 gone too, nothing is left to start, and the message is the only way the user
  // learns the address.
  fake::state().onPath.clear();
  launch::launchApp();
  EXPECT_TRUE(started().empty());
  ASSERT_EQ(fake::state().messages.size(), 1u);
  EXPECT_EQ(fake::state().messages[0].first, "Vellumore");
  EXPECT_EQ(fake::state().messages[0].second,
            std::string("Please open https://") + app::appHost + "/index2.php in your browser.");
}

}  // namespace
