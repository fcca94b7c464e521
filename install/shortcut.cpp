#include "install/shortcut.h"

#include <cstddef>
#include <cstdint>

#include "app/constants.h"
#include "platform/text.h"

namespace install {

namespace {

// Length of the PowerShell quote character at `at`, 0 if there is none there.
// PowerShell ends a single-quoted string at the typographic quotes U+2018 to
// U+201B (UTF-8 E2 80 98..9B) too, so those are doubled like the apostrophe.
std::size_t quoteLengthAt(const std::string& s, std::size_t at) {
  if (s[at] == '\'') return 1;
  const bool typographic = at + 2 < s.size() && s[at] == '\xE2' && s[at + 1] == '\x80' &&
                           s[at + 2] >= '\x98' && s[at + 2] <= '\x9B';
  return typographic ? 3 : 0;
}

const char scriptTemplate[] =
    "\n"
    "$WshShell = New-Object -ComObject WScript.Shell\n"
    "$Shortcut = $WshShell.CreateShortcut(%s)\n"
    "$Shortcut.TargetPath = %s\n"
    "$Shortcut.Arguments = %s\n"
    "$Shortcut.WorkingDirectory = %s\n"
    "$Shortcut.IconLocation = %s\n"
    "$Shortcut.Description = 'Vellumore desktop app - " VELMOR_APP_HOST VELMOR_APP_PATH
    "'\n"
    "$Shortcut.Save()\n";

}  // namespace

std::string psQuote(const std::string& s) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = quoteLengthAt(s, i);
    if (length == 0) {
      quoted += s[i++];
      continue;
    }
    quoted.append(s, i, length).append(s, i, length);
    i += length;
  }
  return quoted + "'";
}

std::string shortcutScript(const std::string& lnkPath, const std::string& target,
                           const std::string& args, const std::string& workDir,
                           const std::string& iconLocation) {
  return text::fillTemplate(scriptTemplate, {psQuote(lnkPath), psQuote(target), psQuote(args),
                                             psQuote(workDir), psQuote(iconLocation)});
}

platform::Error createShortcut(const std::string& lnkPath, const std::string& target,
                               const std::string& args, const std::string& workDir,
                               const std::string& iconLocation) {
  const std::string script = shortcutScript(lnkPath, target, args, workDir, iconLocation);
  std::uint32_t status = 0;
  platform::Error error = platform::runProcess(
      "powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script}, true, status);
  if (!error.empty()) return error;
  if (status != 0) {
    // Not `"..." + std::to_string(status)`, which inserts into the temporary
    // and so links the library's prebuilt string code (GCC 13 and later).
    std::string message = "powershell exited with status ";
    message += std::to_string(status);
    return message;
  }
  return {};
}

}  // namespace install
