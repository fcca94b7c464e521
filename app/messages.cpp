#include "app/messages.h"

#include "app/constants.h"
#include "platform/platform.h"

namespace app {

void message(const std::string& title, const std::string& text) {
  platform::messageBox(title, text);
}

void fatal(const std::string& text) {
  message(installerTitle, text);
  platform::exitProcess(1);
}

}  // namespace app
