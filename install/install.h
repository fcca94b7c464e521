// Install mode: place the program, its icon and README in the user's profile,
// make the shortcuts, say so, then open the web app.
#pragma once

#include <string>

#include "platform/platform.h"

namespace install {

extern const char readmeText[];
extern const char completionText[];

// Writes `text`'s bytes as the whole content of `path`.
platform::Error writeText(const std::string& path, const std::string& text);

// Ends the process through app::fatal when one of the first four steps fails.
void install();

}  // namespace install
