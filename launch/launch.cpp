#include "launch/launch.h"

#include "app/constants.h"
#include "app/messages.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace launch {

namespace {

std::string edgeUnder(const char* variable) {
  return path::join(
      {platform::environmentVariable(variable), "Microsoft", "Edge", "Application", "msedge.exe"});
}

// A relative candidate (its variable unset) would run whatever sits in the
// current folder, typically the download folder, as the browser.
bool isUsableCandidate(const std::string& candidate) {
  bool isFolder = false;
  return path::isAbsolute(candidate) && platform::pathStatus(candidate, isFolder).empty() &&
         !isFolder;
}

bool startEdge() {
  const std::string appArgument = std::string("--app=") + app::appURL;
  for (const std::string& candidate : browserCandidates()) {
    if (isUsableCandidate(candidate) &&
        platform::startProcess(candidate, {appArgument}, false).empty())
      return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> browserCandidates() {
  return {edgeUnder("ProgramFiles(x86)"), edgeUnder("ProgramFiles"), edgeUnder("LOCALAPPDATA")};
}

std::string lastResortText() {
  return std::string("Please open ") + app::appURL + " in your browser.";
}

void launchApp() {
  if (startEdge()) return;
  if (platform::startProcess("rundll32", {"url.dll,FileProtocolHandler", app::appURL}, true)
          .empty())
    return;
  app::message(app::appName, lastResortText());
}

}  // namespace launch
