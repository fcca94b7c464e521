#include "app/messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake.h"

namespace {

using Log = std::vector<std::string>;

const std::string v2 = "SetProcessDpiAwarenessContext(-4)";
const std::string perMonitor = "SetProcessDpiAwarenessContext(-3)";
const std::string systemWide = "SetProcessDPIAware()";

struct AwarenessCase {
  const char* system;
  std::set<std::string> lacks;
  Log expected;
};

TEST(Message, DeclaresTheNewestAwarenessTheSystemHasThenShowsTheBox) {
  const AwarenessCase cases[] = {
      {"Windows 10 1703 and later", {}, {"declare " + v2, "message T"}},
      {"the context call without version 2", {v2}, {"declare " + perMonitor, "message T"}},
      {"version 2 without per-monitor", {perMonitor}, {"declare " + v2, "message T"}},
      {"Vista to Windows 10 1607", {v2, perMonitor}, {"declare " + systemWide, "message T"}},
      {"none of them", {v2, perMonitor, systemWide}, {"message T"}},
  };
  for (const AwarenessCase& c : cases) {
    fake::reset();
    fake::state().lacks = c.lacks;
    app::message("T", "text");
    EXPECT_EQ(fake::state().log, c.expected) << c.system;
  }
}

TEST(Message, EveryBoxDeclaresAgainAndAFatalOneBeforeItEnds) {
  fake::reset();
  fake::state().lacks = {v2};
  app::message("T", "first");
  EXPECT_THROW(app::fatal("second"), fake::Exit);
  EXPECT_EQ(fake::state().log, (Log{"declare " + perMonitor, "message T", "declare " + perMonitor,
                                    "message Vellumore Installer", "exit 1"}));
}

}  // namespace
