#pragma once

// The scripted fake engine program (tests/support/fake-engine) as tests use
// it: where it is, and a scenario with its log in a temporary folder.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::test_support {

std::filesystem::path fake_engine_path();

// A fresh temporary folder holding a scenario file and the engine's log.
// The folder is removed with the object.
class FakeEngineScenario {
 public:
  explicit FakeEngineScenario(const nlohmann::json& scenario);
  ~FakeEngineScenario();
  FakeEngineScenario(const FakeEngineScenario&) = delete;
  FakeEngineScenario& operator=(const FakeEngineScenario&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path scenario_path() const { return folder_ / "scenario.json"; }
  std::filesystem::path log_path() const { return folder_ / "engine.log"; }
  // The variables that point the fake engine at this scenario and log.
  std::vector<std::pair<std::string, std::string>> environment() const;

  // Every logged entry, in order ({"event": "start" | "received" | "eof", ...}).
  std::vector<nlohmann::json> log() const;
  // The lines the engine received, as text.
  std::vector<std::string> received_lines() const;

 private:
  std::filesystem::path folder_;
};

}  // namespace kestrova::test_support
