#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "shell/entry.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kestrova-desktop %s\n", KESTROVA_VERSION);
    return 0;
  }
  return kestrova::desktop::shell::run_desktop(std::vector<std::string>(argv, argv + argc),
                                               kestrova::desktop::AssetTable::embedded());
}
