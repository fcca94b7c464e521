// Windows shortcuts, saved by the system shell's WScript.Shell object.
#pragma once

#include <string>

#include "platform/platform.h"

namespace install {

// A PowerShell single-quoted literal that yields `s` unchanged.
std::string psQuote(const std::string& s);

// The shell script that saves one shortcut, with the five values filled in.
std::string shortcutScript(const std::string& lnkPath, const std::string& target,
                           const std::string& args, const std::string& workDir,
                           const std::string& iconLocation);

// Runs the script hidden and waits; an error unless the shell exits with 0.
platform::Error createShortcut(const std::string& lnkPath, const std::string& target,
                               const std::string& args, const std::string& workDir,
                               const std::string& iconLocation);

}  // namespace install
