#pragma once

// The fixture research package (tests/support/research-package) and what
// scripts/setup made for it, for the tests that run research code for real:
// the managed tools of the checkout's runtime/ folder, and the package caches
// from which uv and npm take every package the package needs, so that no test
// downloads anything. ResearchPackage.Prepare (a CTest fixture,
// "research_package") makes one copy of the source with its environment and
// its front-end build once per suite run; tests that need them require the
// fixture and read prepared().

#include <filesystem>
#include <string_view>

namespace kestrova::test_support::research_package {

// The package's committed source folder (its back end's uv.lock made by
// scripts/setup from its pyproject.toml).
std::filesystem::path source_dir();

// The managed tools as scripts/setup links them under runtime/.
std::filesystem::path managed_python();  // runtime/python/bin/python3
std::filesystem::path managed_uv();      // runtime/uv/bin/uv
std::filesystem::path managed_node();    // runtime/node/bin/node

// The package cache scripts/setup filled for `tool` ("uv" or "npm"):
// runtime/<tool>/cache.
std::filesystem::path package_cache(std::string_view tool);

// Copies the source into the new folder `destination`.
void copy_source(const std::filesystem::path& destination);

// The research cache folder `research_cache` given the package cache of
// `tool`: its cache directory "packages/<short(tool)>" (owned by `tool`, not
// ephemeral) filled with hard links of package_cache(tool) (npm's index
// files, which npm appends to, copied), links kept as links. Answers that
// directory. Throws std::runtime_error on failure.
std::filesystem::path seed_package_cache(const std::filesystem::path& research_cache, std::string_view tool);

// The suite's prepared copy of the package (ResearchPackage.Prepare).
struct Prepared {
  std::filesystem::path source;       // the copy of the source
  std::filesystem::path python;       // the interpreter of its synced environment
  std::filesystem::path build;        // the folder with research.js and research.css
};
Prepared prepared();

}  // namespace kestrova::test_support::research_package
