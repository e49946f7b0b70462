// Fills a profile's research package caches from the ones scripts/setup made,
// as the C++ tests do with research_package::seed_package_cache, for the
// window checks that drive a whole desktop: its research builds and
// environments then take every package from there, offline.
//   kestrova-seed-package-cache <research cache folder> <tool>...   (tool: npm or uv)
// Prints each filled cache directory.

#include <exception>
#include <iostream>
#include <string_view>

#include "kestrova/test_support/research_package.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kestrova-seed-package-cache <research cache folder> <npm|uv>...\n";
    return 2;
  }
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string_view tool = argv[i];
      if (tool != "npm" && tool != "uv") {
        std::cerr << "kestrova-seed-package-cache: unknown tool " << tool << "\n";
        return 2;
      }
      std::cout << kestrova::test_support::research_package::seed_package_cache(argv[1], tool).string() << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "kestrova-seed-package-cache: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
