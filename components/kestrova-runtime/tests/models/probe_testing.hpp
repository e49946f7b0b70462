/*
 * Opens a runtime that launches a given engine program for model probes, with the probe's own busy
 * check in place of the double's. A test calls open_with first, since that creates both the
 * runtime and the folder for the probe's temporary homes. It then starts a probe with the
 * fixture's options and polls until the status leaves testing. The free functions build the draft
 * to probe and the streamed provider replies. At the end the fixture waits for a probe still
 * running before it lets the runtime go.
 */
#pragma once

// What the model probe's tests share: a runtime whose engines really start
// and whose busy check is the probe's, a draft aimed at a scripted provider,
// the provider's Chat Completions answers, and the wait for a test's end.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::runtime::probe_testing {

namespace fs = std::filesystem;
using namespace runtime_testing;
using test_support::UpstreamScript;

class ProbeRuntime : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this method and not the calling test, so the runtime can stay
  // null; TearDown allows for that.
  void open_with(fs::path program, const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    ProfileConfig config = account_config(dir.path());
    config.engine_program = fs::absolute(program);
    config.credential_namespace = "7d0c4e1a-9b2f-4c3d-8e5f-6a7b8c9d0e1f";
    RuntimeFunctions functions = doubles.table(loop);
    functions.busy_reason = model_probe::busy_reason;
    auto opened = ProfileRuntime::open(config, provider_list(), std::move(functions));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop.executor(), &workers});
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                             "OPENAI_BASE_URL", "CODEX_HOME", "CODEX_SQLITE_HOME"}) {
      context->environment.remove(name);
    }
    context->environment.set("NO_PROXY", "127.0.0.1,localhost");
    // Applied last, so a test can put back a variable removed above or replace NO_PROXY.
    for (const auto& [name, value] : environment) context->environment.set(name, value);
    runtime->set_launch_context(context);
    homes = dir.path() / "homes";
    fs::create_directories(homes);
  }
  void TearDown() override {
    doubles.tasks_end.set = true;
    if (runtime) {
      // The test task holds the runtime; let it end first.
      std::optional<RuntimeTask> task;
      {
        // Only the copy is made under the mutex. The wait below runs without it, so the lock is
        // not held for up to 90 seconds.
        std::lock_guard lock(runtime->model_test_task_mutex());
        task = runtime->model_test_task();
      }
      if (task) eventually_for([&] { return task->is_finished(); }, std::chrono::seconds(90));
    }
    runtime.reset();
  }

  // Polls every 10 milliseconds and asks once more after the deadline, so a limit of zero still
  // checks once and a late success counts.
  template <class F>
  static bool eventually_for(F done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // The default of 60 seconds stays below the 90 that the waits in this fixture allow, so a probe
  // can reach its own limit first.
  model_probe::ProbeOptions options(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    model_probe::ProbeOptions probe;
    probe.session_limit = limit;
    probe.temp_root = homes;
    return probe;
  }

  // The status once the test `id` has ended.
  ModelTestStatus finished(const std::string& id) {
    ModelTestStatus last;
    eventually_for(
        [&] {
          // An id without a status ends the wait at once. The result is then the last status seen,
          // or a default one if there was none; after 90 seconds it can still be testing.
          auto status = model_probe::test_status(*runtime, id);
          if (!status) return true;
          last = *status;
          return last.status != ModelTestState::testing;
        },
        std::chrono::seconds(90));
    return last;
  }

  // is_empty() throws if the folder does not exist, so open_with must have run.
  bool homes_empty() const { return fs::is_empty(homes); }

  // Members are destroyed in reverse order, so the runtime goes before the workers and the loop
  // that its launch context points to.
  profiles_testing::TempDir dir;
  Loop loop;
  base::WorkerPool workers{2};
  Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
  fs::path homes;
};

// An unsaved draft of a Chat Completions configuration at `base_url`.
inline ModelDraft probe_draft(const std::string& base_url, std::string key = "sk-probe-key-00042") {
  ModelDraft draft;
  draft.config.name = "探针模型";
  draft.config.preset = "custom";
  draft.config.protocol = core::ModelProtocol::chat_completions;
  draft.config.base_url = base_url;
  draft.config.model = "test-model";
  draft.config.auth = true;
  draft.config.adapter.metadata = {{"context_window", 128000}};
  draft.key = std::move(key);
  return draft;
}

// The provider calling probe_echo with `value`.
inline UpstreamScript probe_call(const std::string& value, const std::string& call_id = "call_probe_1") {
  // The call arrives in pieces, as a stream does: first the id and name with empty arguments, then
  // the arguments, then the finish reason. The value abc decodes to the arguments {"value":"abc"}.
  // It is pasted in unescaped at two levels of JSON, so it must hold no quotes or backslashes.
  return UpstreamScript::events({
      R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":")" + call_id +
          R"(","type":"function","function":{"name":"probe_echo","arguments":""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"value\":\")" + value +
          R"(\"}"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      "[DONE]",
  });
}

// The provider answering `text`.
inline UpstreamScript probe_text(const std::string& text) {
  // The text is pasted into a JSON string as it is, so quotes, backslashes and line breaks must
  // come already escaped.
  return UpstreamScript::events({
      R"({"choices":[{"index":0,"delta":{"role":"assistant","content":")" + text + R"("}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      "[DONE]",
  });
}

}  // namespace kestrova::runtime::probe_testing
