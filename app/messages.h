// The only way words reach the user: system message boxes.
#pragma once

#include <string>

namespace app {

// Shows a modal box (OK button, information icon) and returns once dismissed.
void message(const std::string& title, const std::string& text);

// Shows `text` under the installer's title, then ends the process with code 1.
[[noreturn]] void fatal(const std::string& text);

}  // namespace app
