/*
 * Tunes the allocator first, then either prints the package version or hands the arguments and the
 * embedded assets to the desktop shell, whose result becomes the exit code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "context/version_block.hpp"
#include "kestrova/base/allocator.hpp"
#include "shell/entry.hpp"

int main(int argc, char** argv) {
  kestrova::base::tune_allocator();
  std::vector<std::string> arguments(argv, argv + argc);
  bool fixture = false;
  // The flag counts at any position and turns the version answer off: `--version --mock-mcp` goes
  // on to run_desktop.
  for (std::size_t i = 1; i < arguments.size(); ++i) fixture = fixture || arguments[i] == "--mock-mcp";
  if (!fixture && arguments.size() > 1 && arguments[1] == "--version") {
    auto version = kestrova::desktop::version_block::package_version();
    if (!version) {
      std::fprintf(stderr, "%s\n", version.error().c_str());
      return 101;
    }
    std::printf("kestrova-desktop %s\n", version->c_str());
    return 0;
  }
  return kestrova::desktop::shell::run_desktop(std::move(arguments), kestrova::desktop::AssetTable::embedded());
}
