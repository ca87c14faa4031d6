// The values that the command-line parser fills; one instance is shared by all commands.
#pragma once

#include <string>

namespace nolvo::commands {

struct Params {
  bool IsHeadless = false;
  std::string ServiceType = "system";
  std::string ConfigDir;
  std::string ServiceName = "nolvo-fsa";
  std::string ServiceUser;
  // "HOST:PORT" of the browser interface; empty for none.
  std::string WebAddress;
  // Test builds only (hidden options): let WebKitWebDriver drive the window, and show web addresses with this
  // program instead of the default browser.
  bool TestAutomation = false;
  std::string TestUrlOpener;
};

}  // namespace nolvo::commands
