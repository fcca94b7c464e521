// Drives the Windows platform layer and the install steps one call at a time,
// so that tests under Wine can check each against the real system.
//   probe run|start|start-shown PROGRAM [ARGS...]   process start (hidden unless start-shown)
//   probe copy SRC DST | same A B | stat PATH | mkdir PATH | write PATH TEXT
//   probe shortcut LNK TARGET ARGS WORKDIR ICON | message TITLE TEXT | message-nul TITLE
//   probe message-no-search-flags TITLE TEXT   the box as where LoadLibraryExW lacks them
//   probe errortext CODE
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "install/install.h"
#include "install/placement.h"
#include "install/shortcut.h"
#include "platform/platform.h"
#include "platform/win32/strings.h"
#include "platform/win32/system.h"

namespace {

using Args = std::vector<std::string>;

void say(const std::string& line) { platform::writeStandardOutput(line + "\n"); }

int report(const platform::Error& error) {
  say(error.empty() ? "ok" : "error: " + error);
  return error.empty() ? 0 : 1;
}

int process(const Args& a) {
  const Args rest(a.begin() + 3, a.end());
  if (a[1] != "run") return report(platform::startProcess(a[2], rest, a[1] == "start"));
  std::uint32_t status = 0;
  const platform::Error error = platform::runProcess(a[2], rest, true, status);
  if (error.empty()) say("status " + std::to_string(status));
  return error.empty() ? 0 : report(error);
}

int dispatch(const Args& a) {
  const std::string& verb = a[1];
  if ((verb == "run" || verb == "start" || verb == "start-shown") && a.size() >= 3)
    return process(a);
  if (verb == "copy" && a.size() == 4) return report(install::copyFile(a[2], a[3]));
  if (verb == "same" && a.size() == 4) {
    say(install::samePath(a[2], a[3]) ? "true" : "false");
    return 0;
  }
  if (verb == "stat" && a.size() == 3) {
    bool folder = false;
    const platform::Error error = platform::pathStatus(a[2], folder);
    if (error.empty()) say(folder ? "folder" : "file");
    return error.empty() ? 0 : report(error);
  }
  if (verb == "mkdir" && a.size() == 3) return report(platform::makeFolders(a[2], 0755));
  if (verb == "write" && a.size() == 4) return report(install::writeText(a[2], a[3]));
  if (verb == "shortcut" && a.size() == 7)
    return report(install::createShortcut(a[2], a[3], a[4], a[5], a[6]));
  if (verb == "message" && a.size() == 4) {
    platform::messageBox(a[2], a[3]);
    say("dismissed");
    return 0;
  }
  if (verb == "message-no-search-flags" && a.size() == 4) {
    win32::messageBox(a[2], a[3], false);
    say("dismissed");
    return 0;
  }
  if (verb == "message-nul" && a.size() == 3) {
    platform::messageBox(a[2], std::string("before\0after", 12));
    say("dismissed");
    return 0;
  }
  if (verb == "errortext" && a.size() == 3) {
    say(win32::systemMessage(std::strtoul(a[2].c_str(), nullptr, 10)));
    return 0;
  }
  if (verb == "args") {
    for (std::size_t i = 2; i < a.size(); ++i) say("[" + a[i] + "]");
    return 0;
  }
  say("usage: probe VERB ...");
  return 2;
}

}  // namespace

int main() {
  const Args args = platform::arguments();
  if (args.size() < 2) return dispatch({"probe", ""});
  return dispatch(args);
}
