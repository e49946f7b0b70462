#pragma once

// What the tests of the engine operations share: an initialised client of the
// scripted fake engine, the requests it received by method, and a scratch
// folder for working directories, skills and links.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine_harness.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/test_support/fake_engine.hpp"

namespace kestrova::codex::ops_testing {

namespace fs = std::filesystem;
using nlohmann::json;

// A temporary folder (canonical path), removed with the object.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kestrova-engine-ops-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }
  fs::path folder(const std::string& name) const {
    fs::create_directories(path_ / name);
    return path_ / name;
  }
  fs::path file(const std::string& name, std::string_view content = "") const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// A rule of the fake engine: answer `method` with `result` (every time, or
// `times` times).
inline json reply_rule(std::string method, json result, int times = -1) {
  json rule = {{"method", std::move(method)}, {"steps", {{{"reply", std::move(result)}}}}};
  if (times >= 0) rule["times"] = times;
  return rule;
}

// The answer of a thread start, resume or fork.
inline json thread_result(const std::string& id) {
  return {{"thread", {{"id", id}}}, {"model", "gpt-test"}, {"modelProvider", "kestrova"}};
}

// A skills/list answer with one catalog.
inline json catalog_result(const fs::path& cwd, json skills = json::array()) {
  return {{"data", {{{"cwd", cwd.string()}, {"skills", std::move(skills)}, {"errors", json::array()}}}}};
}

inline json skill_entry(const std::string& name, const fs::path& path, bool enabled = true) {
  return {{"name", name}, {"description", "d"}, {"path", path.string()}, {"scope", "repo"}, {"enabled", enabled}};
}

class OperationsTest : public testing::EngineHarness {
 protected:
  // Starts the fake engine with `rules` and initialises it.
  std::shared_ptr<CodexEngine> engine(json rules, EngineSettings settings = {}) {
    scenario_ = std::make_unique<test_support::FakeEngineScenario>(json{{"rules", std::move(rules)}});
    auto started = start_fake(*scenario_, std::move(settings));
    if (!started) return nullptr;
    auto info = run(started->initialize());
    EXPECT_TRUE(info) << info.error().display();
    return started;
  }

  // The params of every request of `method` the engine received, in order.
  std::vector<json> sent(std::string_view method) const {
    std::vector<json> params;
    for (const json& message : messages()) {
      if (message.value("method", "") == method) params.push_back(message.value("params", json()));
    }
    return params;
  }

  // The methods the engine received after the handshake, in order (answers
  // to engine requests appear as "<answer>").
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const json& message : messages()) {
      std::string method = message.value("method", "<answer>");
      if (method != "initialize" && method != "initialized") names.push_back(std::move(method));
    }
    return names;
  }

  std::vector<json> messages() const {
    std::vector<json> all;
    for (const auto& line : scenario_->received_lines()) all.push_back(json::parse(line));
    return all;
  }

  // Records `id` as a thread with working directory `cwd` through a start.
  void bind_thread(CodexEngine& engine, const std::string& id, const fs::path& cwd, std::string context = "ctx") {
    auto thread = run(engine.thread_start(ThreadOptions{cwd, "base", std::move(context)}));
    ASSERT_TRUE(thread) << thread.error().display();
    ASSERT_EQ(thread->thread_id, id);
  }

  std::unique_ptr<test_support::FakeEngineScenario> scenario_;
  ScratchFolder scratch_;
};

}  // namespace kestrova::codex::ops_testing
