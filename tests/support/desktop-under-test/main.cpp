// kestrova-desktop-under-test: the desktop program itself with the built
// front end (apps/desktop/dist, linked in as the product links it) and
// WebKitWebDriver's automation mode on, for the checks that drive the real
// desktop from outside (desktop.mjs starts it on an isolated data root). A
// test program only: the product never allows automation.
// KESTROVA_UNDER_TEST_NO_UPDATE_CHANNEL=1 starts it as a build without an
// update channel (no release configuration, neither the program folder's nor
// the built-in one); only this program reads that variable.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "shell/entry.hpp"

int main(int argc, char** argv) {
  const char* no_channel = std::getenv("KESTROVA_UNDER_TEST_NO_UPDATE_CHANNEL");
  const kestrova::desktop::shell::TestSwitches switches{
      .allow_automation = true, .without_update_channel = no_channel != nullptr && std::string(no_channel) == "1"};
  const int code = kestrova::desktop::shell::run_desktop(std::vector<std::string>(argv, argv + argc),
                                                         kestrova::desktop::AssetTable::embedded(), switches);
  // WebKitWebDriver does not report how the program ended: a test names a file for it.
  if (const char* record = std::getenv("KESTROVA_TEST_EXIT_RECORD")) std::ofstream(record) << code << '\n';
  return code;
}
