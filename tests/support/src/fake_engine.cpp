/*
 * Writes a scenario as JSON into a new temporary folder and gives its path and that of a log as
 * two environment variables. The log is read from disk on each call, so it shows what has been
 * written by then. The folder goes with the object.
 */
#include "kestrova/test_support/fake_engine.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace kestrova::test_support {

std::filesystem::path fake_engine_path() { return KESTROVA_FAKE_ENGINE_PATH; }

FakeEngineScenario::FakeEngineScenario(const nlohmann::json& scenario) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-fake-engine-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // The stream is a temporary, closed at the end of this statement, so the scenario is on disk
  // when the constructor returns.
  std::ofstream(scenario_path()) << scenario.dump();
}

FakeEngineScenario::~FakeEngineScenario() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::pair<std::string, std::string>> FakeEngineScenario::environment() const {
  return {{"KESTROVA_FAKE_ENGINE_SCENARIO", scenario_path().string()},
          {"KESTROVA_FAKE_ENGINE_LOG", log_path().string()}};
}

std::vector<nlohmann::json> FakeEngineScenario::log() const {
  std::vector<nlohmann::json> entries;
  std::ifstream in(log_path());
  std::string line;
  while (std::getline(in, line)) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    // A line that does not parse, such as one half written, is skipped.
    if (!entry.is_discarded()) entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> FakeEngineScenario::received_lines() const {
  std::vector<std::string> lines;
  for (const auto& entry : log()) {
    if (entry.value("event", "") == "received") lines.push_back(entry["line"].get<std::string>());
  }
  return lines;
}

}  // namespace kestrova::test_support
