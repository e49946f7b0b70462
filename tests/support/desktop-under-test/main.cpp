// kestrova-desktop-under-test: the desktop program itself with the built
// front end (apps/desktop/dist, linked in as the product links it) and
// WebKitWebDriver's automation mode on, for the checks that drive the real
// desktop from outside (desktop.mjs starts it on an isolated data root). A
// test program only: the product never allows automation.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "shell/entry.hpp"

int main(int argc, char** argv) {
  const int code = kestrova::desktop::shell::run_desktop(std::vector<std::string>(argv, argv + argc),
                                                         kestrova::desktop::AssetTable::embedded(), true);
  // WebKitWebDriver does not report how the program ended: a test names a file for it.
  if (const char* record = std::getenv("KESTROVA_TEST_EXIT_RECORD")) std::ofstream(record) << code << '\n';
  return code;
}
