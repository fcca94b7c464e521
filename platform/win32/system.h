// Parts of the platform layer that the probe drives directly.
#pragma once

#include <string>

namespace win32 {

// platform::messageBox, with user32 loaded through LoadLibraryExW's search
// flags or, without them (Windows 7 lacking KB2533623), by its full path.
void messageBox(const std::string& title, const std::string& text, bool searchFlags);

}  // namespace win32
