// kestrova-desktop-under-test: the desktop program itself with the built
// front end (apps/desktop/dist, linked in as the product links it) and
// WebKitWebDriver's automation mode on, for the checks that drive the real
// desktop from outside (desktop.mjs starts it on an isolated data root). A
// test program only: the product never allows automation.
// KESTROVA_UNDER_TEST_NO_UPDATE_CHANNEL=1 starts it as a build without an
// update channel (no release configuration, neither the program folder's nor
// the built-in one); only this program reads that variable, and
// KESTROVA_UNDER_TEST_SCRIPT, a file whose script runs at the start of every
// document of the main window (a check's recorder that outlives the page's
// reloads).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "shell/entry.hpp"

int main(int argc, char** argv) {
  const char* no_channel = std::getenv("KESTROVA_UNDER_TEST_NO_UPDATE_CHANNEL");
  kestrova::desktop::shell::TestSwitches switches{
      .allow_automation = true, .without_update_channel = no_channel != nullptr && std::string(no_channel) == "1"};
  if (const char* script = std::getenv("KESTROVA_UNDER_TEST_SCRIPT")) {
    std::ifstream in(script, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kestrova-desktop-under-test: cannot read %s\n", script);
      return 1;
    }
    switches.check_scripts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const int code = kestrova::desktop::shell::run_desktop(std::vector<std::string>(argv, argv + argc),
                                                         kestrova::desktop::AssetTable::embedded(), switches);
  // WebKitWebDriver does not report how the program ended: a test names a file for it.
  if (const char* record = std::getenv("KESTROVA_TEST_EXIT_RECORD")) std::ofstream(record) << code << '\n';
  return code;
}
