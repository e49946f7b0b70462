#pragma once

// The answers the front end's scenarios replay: with KESTROVA_RECORD_GOLDEN naming a folder (the
// front end's contract/golden), a test writes the answer of a command there as the FakeDesktop
// gives it back. `name` may hold a folder: "update_status/ready" for one state of a command.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova::test_support {

inline void record_golden(const std::string& name, const nlohmann::json& value) {
  const char* folder = std::getenv("KESTROVA_RECORD_GOLDEN");
  if (folder == nullptr || *folder == '\0') return;
  const std::filesystem::path path = std::filesystem::path(folder) / (name + ".json");
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << value.dump(2) << '\n';
}

}  // namespace kestrova::test_support
