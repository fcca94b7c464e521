// Opening the web app: Edge's app window, else the default browser, else a
// message that names the address.
#pragma once

#include <string>
#include <vector>

namespace launch {

// Edge's usual install locations, in the order they are tried.
std::vector<std::string> browserCandidates();

std::string lastResortText();

// Returns once a browser has been started or the message was dismissed.
void launchApp();

}  // namespace launch
