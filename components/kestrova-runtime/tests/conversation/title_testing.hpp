#pragma once

// What the title tests share: a runtime whose start-up model is a scripted
// provider on 127.0.0.1, with a launch context over the test's own loop and
// workers, saved configurations selected by new runs, and the thread's title
// state once its task has ended.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "../profiles/runtime_testing.hpp"
#include "conversation_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/conversation/thread_titles.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::runtime::title_testing {

using conversation_testing::ok;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;
using test_support::UpstreamStep;

inline constexpr std::string_view kTitleKey = "sk-title-key-00042";

inline UpstreamScript title_json_reply(std::string body, unsigned status = 200) {
  UpstreamScript script;
  script.status = status;
  script.headers = {{"content-type", "application/json"}};
  script.body = {UpstreamStep::send(std::move(body))};
  return script;
}

inline std::string title_responses_reply(std::string_view text) {
  return R"({"output":[{"type":"message","content":[{"type":"output_text","text":")" + std::string(text) +
         R"("}]}]})";
}

// A reply body of exactly `size` bytes.
inline std::string title_padded_reply(std::size_t size) {
  const std::string head = R"({"output":[],"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + R"("})";
}

class TitleTest : public conversation_testing::ConversationTest {
 protected:
  explicit TitleTest(const std::function<void(ProfileConfig&)>& adjust = {}) {
    ProfileConfig settings = config("m-title");
    if (adjust) adjust(settings);
    settings.startup_model->base_url = upstream.base_url();
    settings.startup_model->api_key = std::string(kTitleKey);
    open(std::move(settings));
    runtime->set_launch_context(
        std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop.executor(), &workers}));
    thread_titles::set_title_timeout(std::chrono::seconds(5));
  }
  ~TitleTest() override { runtime.reset(); }

  // A saved configuration of the scripted provider, selected by a new run.
  core::Run run_with_config(core::ModelConfig model, std::string prompt = "比较两只基金") {
    model.id = "config-" + base::new_uuid_v4();
    model.version = base::new_uuid_v4();
    const std::vector<core::model_catalog::ModelEntry> entries = {{model, std::nullopt}};
    store([&](core::Store& s) { ok(core::model_catalog::save_model_version_entry(s, entries, std::nullopt)); });
    core::ComposerRequest r = request(std::nullopt, std::move(prompt));
    r.selection = core::ModelSelection{model.id, model.version, std::nullopt, false};
    return queued(r);
  }
  core::ModelConfig chat_config() {
    core::ModelConfig model;
    model.name = "聊天";
    model.preset = "custom";
    model.protocol = core::ModelProtocol::chat_completions;
    model.base_url = upstream.base_url() + "//";
    model.model = "m-chat";
    model.efforts = {"low", "none", "high"};
    model.default_effort = "high";
    return model;
  }

  std::string state_of(const core::Run& run) {
    return text("SELECT title_state FROM threads WHERE id=?1", run.thread_id);
  }
  std::string title_of(const core::Run& run) {
    return text("SELECT coalesce(title,'') FROM threads WHERE id=?1", run.thread_id);
  }
  // The thread's title state once its task has ended.
  std::string settled(const core::Run& run) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state_of(run) == "generating" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state_of(run);
  }

  ScriptedUpstream upstream;
  runtime_testing::Loop loop;
  base::WorkerPool workers{2};
};

}  // namespace kestrova::runtime::title_testing
