#pragma once

// What the tests of the research commands share: the desktop's command
// modules signed in (command_modules_testing.hpp), with the fixture research
// package's real service as the account's active source. The package comes
// prepared once per suite run (the CTest fixture of ResearchPackage.Prepare);
// each test only links its synced environment into the profile. Replies of
// other shapes are scripted through the package's faults file; what the
// service was asked is read from its journal.

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>
#include <vector>

#include "../../../../components/kestrova-runtime/tests/research/research_service_testing.hpp"
#include "../shell/command_modules_testing.hpp"
#include "kestrova/runtime/research/research_service.hpp"

namespace kestrova::desktop::shell::testing {

class ResearchCommandTest : public CommandModuleTest {
 protected:
  void SetUp() override {
    module_testing::Options options;
    options.config = [](runtime::ProfileConfig& config) { config = runtime::research_testing::with_package(config); };
    start(options);
    runtime::research_testing::activate_package(*rt);
  }
  void TearDown() override {
    if (rt) runtime::ResearchService::stop(*rt);
  }

  fs::path library() const { return runtime::research_testing::research_paths(*rt).library; }
  void faults(const nlohmann::json& wanted) const { shell_write(library() / "fixture-faults.json", wanted.dump()); }
  // The service answers `result` to every request of `operation`.
  void answer(std::string_view operation, const nlohmann::json& result) const {
    faults({{"operations", {{std::string(operation), {{"body", nlohmann::json{{"result", result}}.dump()}}}}}});
  }
  // The journal's line of every request of `operation`: its arguments in the order received.
  std::vector<std::string> journal_lines(std::string_view operation) const {
    std::vector<std::string> found;
    const fs::path cache = runtime::research_testing::research_paths(*rt).cache;
    if (!fs::exists(cache)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
      if (entry.path().filename() != "requests.jsonl") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (nlohmann::json::parse(line)["operation"] == operation) found.push_back(line);
      }
    }
    return found;
  }
  // The arguments of every request of `operation` in the service's journal.
  std::vector<nlohmann::json> journaled(std::string_view operation) const {
    std::vector<nlohmann::json> found;
    for (const auto& line : journal_lines(operation)) found.push_back(nlohmann::json::parse(line)["args"]);
    return found;
  }
};

}  // namespace kestrova::desktop::shell::testing
