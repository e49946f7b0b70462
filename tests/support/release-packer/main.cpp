// Packs official research releases of the fixture research package, once per
// suite run (the test ResearchRelease.Pack, CTest fixture "research_release"):
//   kestrova-release-packer [--program-release DIR] OUT SOURCE BUILD VERSION...
// For each version, in order, a commit on top of the previous one (the
// package's source with a version file of its own, frontend/RELEASE, inside
// the front end so that each release builds a page of its own), its release folder
// OUT/<version>/ and its package OUT/MirvResearch-<version>.zip, with the
// build's repository address in every release.json. The first version's
// folder is also copied to OUT/research-release and, with --program-release,
// to DIR (replaced): the development layout's program release.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "studio/release_settings.hpp"

namespace fs = std::filesystem;
using kestrova::test_support::release_packer::ReleasePacker;

namespace {

std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  static const char* skipped[] = {"node_modules", "dist", ".venv", "__pycache__", ".git", ".pytest_cache",
                                  ".ruff_cache", ".mypy_cache", "target", "coverage", ".tmp"};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    bool skip = name.starts_with(".env") || name.starts_with(".npmrc") || name.starts_with(".pypirc");
    for (const char* one : skipped) skip = skip || name == one;
    if (skip) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[fs::relative(it->path(), root).generic_string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> program_release;
  if (argc > 2 && std::string_view(argv[1]) == "--program-release") {
    program_release = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 5) {
    std::cerr << "usage: kestrova-release-packer [--program-release DIR] OUT SOURCE BUILD VERSION...\n";
    return 2;
  }
  try {
    const fs::path out = argv[1];
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string repository = kestrova::desktop::studio::release_settings::kRepository.empty()
                                       ? std::string(kestrova::core::project_repository::kOfficialSourceUrl)
                                       : std::string(kestrova::desktop::studio::release_settings::kRepository);
    ReleasePacker packer(out / "work", repository);
    const auto source = files_below(argv[2]);
    const auto build = files_below(argv[3]);
    for (int i = 4; i < argc; ++i) {
      const std::string version = argv[i];
      auto versioned = source;
      versioned["frontend/RELEASE"] = version + "\n";
      auto packed = packer.pack(version, versioned, build);
      fs::copy(packed.folder, out / version, fs::copy_options::recursive);
      std::ofstream(out / packed.package_name, std::ios::binary) << packed.package;
      if (i == 4) {
        fs::copy(packed.folder, out / "research-release", fs::copy_options::recursive);
        if (program_release) {
          fs::remove_all(*program_release);
          fs::copy(packed.folder, *program_release, fs::copy_options::recursive);
        }
      }
      std::cout << version << " " << packed.id << "\n";
    }
    fs::remove_all(out / "work");
  } catch (const std::exception& error) {
    std::cerr << "kestrova-release-packer: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
