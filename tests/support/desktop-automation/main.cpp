// kestrova-desktop-automation: the desktop program itself, with WebKitWebDriver's
// automation mode on and a plain page of its own in place of the front end,
// for the tests that drive the real desktop from outside. A test program only:
// the product never allows automation.

#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "shell/entry.hpp"

extern "C" const std::uint8_t kestrova_automation_assets_begin[];
extern "C" const std::uint8_t kestrova_automation_assets_end[];

int main(int argc, char** argv) {
  auto table = kestrova::desktop::AssetTable::from_blob(std::span<const std::uint8_t>(
      kestrova_automation_assets_begin,
      static_cast<std::size_t>(kestrova_automation_assets_end - kestrova_automation_assets_begin)));
  const int code = kestrova::desktop::shell::run_desktop(std::vector<std::string>(argv, argv + argc),
                                                         table ? *table : kestrova::desktop::AssetTable{}, {.allow_automation = true});
  // WebKitWebDriver does not report how the program ended: a test names a file for it.
  if (const char* record = std::getenv("KESTROVA_TEST_EXIT_RECORD")) std::ofstream(record) << code << '\n';
  return code;
}
