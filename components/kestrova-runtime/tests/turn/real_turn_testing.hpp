#pragma once

// What the tests that run conversation turns on the real engine share: a
// runtime over a real store whose start-up model points at a scripted
// provider on 127.0.0.1 with a key, the engine binary, a launch context over
// the test's loop and workers, and readers of what the turns stored.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "../conversation/conversation_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/runtime/models/message_predictions.hpp"
#include "kestrova/runtime/services/memories.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::runtime::real_turn_testing {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;

inline constexpr std::string_view kTurnSecret = "sk-queued-turn-0123456789abcdef01";

// A Responses stream that answers `text` as one assistant message.
inline UpstreamScript answer(const std::string& text) { return UpstreamScript::responses_text(text); }

// Every file under `root` that holds `needle`.
inline std::vector<fs::path> files_with(const fs::path& root, std::string_view needle) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error || !it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// A request body as UTF-8 text, whatever its escaping.
inline std::string body_text(const std::string& body) {
  auto parsed = json::parse(body, nullptr, false);
  return parsed.is_discarded() ? body : parsed.dump();
}

class RealTurnTest : public conversation_testing::ConversationTest {
 protected:
  void SetUp() override {
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    reopen();
  }

  // Kept engines are stopped and the runtime's tasks dropped while their
  // executor still runs.
  void TearDown() override {
    if (runtime) (void)loop_.run(memories::stop_background_work(runtime));
    runtime.reset();
  }

  // The runtime on the real engine; `adjust` changes its table first,
  // `adjust_config` its configuration.
  void reopen(const std::function<void(RuntimeFunctions&)>& adjust = {},
              const std::function<void(ProfileConfig&)>& adjust_config = {}) {
    if (runtime) (void)loop_.run(memories::stop_background_work(runtime));
    ProfileConfig adjusted = config();
    adjusted.startup_model->base_url = provider_.base_url();
    adjusted.startup_model->api_key = std::string(kTurnSecret);
    adjusted.engine_program = test_support::real_engine_binary();
    adjusted.tool_host_program = "/bin/false";
    adjusted.managed_python.reset();
    adjusted.account_tool_path.reset();
    if (adjust_config) adjust_config(adjusted);
    // The turn stops background prediction work first: the table's real entry.
    // A task of the old runtime that is ending may hold it (and its store's
    // lock) a moment longer: the new one opens once the old one is gone.
    std::weak_ptr<ProfileRuntime> previous = runtime;
    runtime.reset();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !previous.expired() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RuntimeFunctions table = functions();
    table.cancel_running = message_predictions::cancel_running_entry(loop_.executor());
    if (adjust) adjust(table);
    // The old runtime's store may still be closing on one of its threads when
    // the last reference is dropped: its lock is asked for again meanwhile.
    auto open = [&] {
      return ProfileRuntime::open(adjusted, ProviderCatalog{std::vector<nlohmann::json>{}, std::nullopt, false}, table);
    };
    auto opened = open();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !opened && opened.error().find(core::kStoreInUseMessage) != std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      opened = open();
    }
    ASSERT_TRUE(opened) << opened.error();
    runtime = std::move(*opened);
    runtime->set_research_data(admission);
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop_.executor(), &workers_});
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                             "OPENAI_BASE_URL", "OPENAI_API_KEY", "CODEX_HOME", "CODEX_SQLITE_HOME"}) {
      context->environment.remove(name);
    }
    context->environment.set("NO_PROXY", "127.0.0.1,localhost");
    runtime->set_launch_context(context);
  }

  core::Run stored_run(const std::string& id) {
    return store([&](core::Store& s) { return conversation_testing::ok(core::load_run(s, id)); });
  }

  std::vector<std::string> stored_messages(const std::string& run_id) {
    return store([&](core::Store& s) {
      return conversation_testing::ok(s.connection().query_all(
          "SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' AND status='completed' "
          "ORDER BY sequence",
          [](const core::Row& row) -> core::StoreResult<std::string> { return *row.text(0); }, run_id));
    });
  }

  std::string text_of(const std::string& sql, const std::string& arg) {
    return store([&](core::Store& s) {
      return conversation_testing::ok(
          s.connection().query_row(sql, [](const core::Row& row) -> core::StoreResult<std::string> {
            return *row.text(0);
          }, arg));
    });
  }

  ScriptedUpstream provider_;
  runtime_testing::Loop loop_;
  base::WorkerPool workers_{2};
};

}  // namespace kestrova::runtime::real_turn_testing
