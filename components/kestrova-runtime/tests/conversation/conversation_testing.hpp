#pragma once

// What the tests of follow-ups, goals and questions share: a profile runtime
// over a real conversation store in a private folder, whose calls into later
// services are doubles (a busy reason, a turn runner that only counts its
// starts), an admission slot that admits or refuses with a chosen text, and
// builders of runs that are queued or running in an engine turn.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../profiles/profiles_testing.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/goals.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/sqlite.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/gateway/provider_startup.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "kestrova/runtime/research/research_data.hpp"

namespace kestrova::runtime::conversation_testing {

template <class T>
T ok(core::StoreResult<T> result) {
  if (!result) throw std::runtime_error("store error: " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

using profiles_testing::ok;

// What a fixture over a runtime of its own reads and writes of the runtime's
// store; the store's errors throw.

// A request of the default workspace, for a new thread or for `thread_id`.
inline core::ComposerRequest composer_request(std::optional<std::string> thread_id, std::string prompt = "研究一下") {
  core::ComposerRequest request;
  request.client_request_id = base::new_uuid_v4();
  request.workspace_id = "workspace-default";
  request.thread_id = std::move(thread_id);
  request.prompt = std::move(prompt);
  return request;
}

// Makes a run of the thread run in engine turn "turn-" + its id, the thread
// bound to engine thread "engine-" + the thread's id.
inline void start_engine_turn(ProfileRuntime& runtime, const core::Run& run) {
  runtime.with_store([&](core::Store& s) {
    ok(core::bind_engine_thread(s, {run.thread_id, "engine-" + run.thread_id, "0.164.0", run.thread_id}));
    ok(core::record_run_turn(s, run.id, "turn-" + run.id));
  });
}

inline core::Run load_run(ProfileRuntime& runtime, std::string_view id) {
  return runtime.with_store([&](core::Store& s) { return ok(core::load_run_row(s.connection(), id)); });
}

inline void finish(ProfileRuntime& runtime, const core::Run& run, core::RunStatus status) {
  runtime.with_store([&](core::Store& s) { ok(core::finish_run(s, run.id, status, std::nullopt)); });
}

template <class... Args>
std::int64_t number(ProfileRuntime& runtime, std::string_view sql, const Args&... args) {
  return runtime.with_store([&](core::Store& s) {
    return ok(s.connection().query_row(sql, [](const core::Row& row) { return row.integer(0); }, args...));
  });
}

// The market data service as admission sees it: admits, or refuses with the
// text a test chose.
class Admission : public DataReadiness {
 public:
  core::TextResult<> check_ready() override {
    std::function<void()> observe;
    {
      std::lock_guard lock(mutex_);
      observe = observer_;
    }
    if (observe) observe();
    std::lock_guard lock(mutex_);
    if (refusal_) return std::unexpected(*refusal_);
    return {};
  }
  void refuse(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }
  // Called on the checking thread at every check.
  void observe(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::function<void()> observer_;
};

class ConversationTest : public ::testing::Test {
 protected:
  ConversationTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-conversation-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    open(config());
  }
  ~ConversationTest() override {
    runtime.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // A profile with a start-up model and the managed Python; the execution
  // environment is off ("disabled"), so it does not hold sends back.
  ProfileConfig config(std::string model = "model-1") const {
    ProfileConfig config;
    config.scope_key = "scope";
    config.profile_dir = root_ / "profile";
    config.cache_dir = root_ / "profile" / "cache";
    config.log_dir = root_ / "profile" / "logs";
    config.temp_dir = root_ / "profile" / "temp";
    config.startup_model = StartupModelSettings{std::move(model), "http://127.0.0.1:9/v1", "high"};
    config.engine_program = root_ / "codex";
    config.managed_python = root_ / "python";
    return config;
  }

  RuntimeFunctions functions() {
    RuntimeFunctions table;
    table.busy_reason = [this](ProfileRuntime&) {
      std::lock_guard lock(mutex_);
      return busy_;
    };
    table.purge_orphan_credentials = [](ProfileRuntime&) {};
    // The lookups and connections of the assembled table.
    table.thread_agent_dir = thread_forks::thread_agent_dir;
    table.thread_directories = thread_forks::thread_directories;
    table.turn_directory = continuation::turn_directory;
    table.start_model_connection = provider_startup::start_model_connection;
    table.start_gateway = provider_startup::start_gateway;
    // The research studio's session steps around every turn.
    table.prune_sessions_now = studio_work::prune_sessions_now;
    table.touch_session = studio_work::touch_session;
    table.research_prompt_section = research_data::prompt_section;
    table.run_queued_turn = [this](std::shared_ptr<ProfileRuntime>, core::Run run) {
      std::lock_guard lock(mutex_);
      started_.push_back(std::move(run));
      return RuntimeTask(nullptr);  // finished at once
    };
    return table;
  }

  void open(ProfileConfig config) {
    runtime.reset();
    auto opened = ProfileRuntime::open(std::move(config), ProviderCatalog{std::vector<nlohmann::json>{}, std::nullopt, false}, functions());
    if (!opened) throw std::runtime_error("open: " + opened.error());
    runtime = std::move(*opened);
    runtime->set_research_data(admission);
  }

  void set_busy(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    busy_ = std::move(text);
  }
  void set_environment(ExecutionEnvironmentState state) {
    std::lock_guard lock(runtime->environment_mutex());
    runtime->environment_record().status = state;
  }
  std::vector<core::Run> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  template <class F>
  auto store(F&& work) {
    return runtime->with_store(std::forward<F>(work));
  }

  core::ComposerRequest request(std::optional<std::string> thread_id, std::string prompt = "研究一下") {
    return composer_request(std::move(thread_id), std::move(prompt));
  }

  // A queued run of `request` with the start-up profile.
  core::Run queued(const core::ComposerRequest& request) {
    const core::ModelProfile profile = *submission::startup_profile(*runtime);
    return store([&](core::Store& s) { return ok(core::accept_submission(s, request, profile)); }).run;
  }

  // A run of a new thread (or of `thread_id`) that runs in engine turn
  // "turn-" + its id.
  core::Run running(std::optional<std::string> thread_id = std::nullopt, bool goal = false) {
    core::ComposerRequest r = request(std::move(thread_id));
    r.goal = goal;
    core::Run run = queued(r);
    start_engine_turn(run);
    return load_run(run.id);
  }

  // Makes a queued run of the thread run in its own engine turn.
  void start_engine_turn(const core::Run& run) { conversation_testing::start_engine_turn(*runtime, run); }

  // A saved custom model configuration (version "v1") under `id`, as saved.
  core::model_catalog::ModelEntry save_custom_model(const std::string& id) { return save_custom_model(*runtime, id); }

 public:
  static core::model_catalog::ModelEntry save_custom_model(ProfileRuntime& runtime, const std::string& id) {
    core::ModelConfig model;
    model.id = id;
    model.version = "v1";
    model.name = "研究模型";
    model.preset = "custom";
    model.base_url = "https://api.example.com/v1";
    model.model = "m";
    core::model_catalog::ModelEntry entry{model, std::nullopt};
    runtime.with_store(
        [&](core::Store& s) { ok(core::model_catalog::save_model_version_entry(s, std::span(&entry, 1), {})); });
    return entry;
  }

 protected:

  core::Run load_run(std::string_view id) { return conversation_testing::load_run(*runtime, id); }

  void finish(const core::Run& run, core::RunStatus status) { conversation_testing::finish(*runtime, run, status); }

  core::FollowupRequest followup(const core::Run& run, core::FollowupMode mode, std::string prompt = "再看一下") {
    return core::FollowupRequest{request(run.thread_id, std::move(prompt)), run.id, mode};
  }

  core::Followup load_followup(std::string_view id) {
    auto loaded = store([&](core::Store& s) { return ok(core::load_followup(s.connection(), id)); });
    if (!loaded) throw std::runtime_error("no follow-up " + std::string(id));
    return *loaded;
  }

  std::optional<core::Goal> goal_of(std::string_view thread_id) {
    auto goals = store([&](core::Store& s) { return ok(core::thread_goals(s.connection(), thread_id)); });
    if (goals.empty()) return std::nullopt;
    return goals.back();
  }

  template <class... Args>
  std::int64_t number(std::string_view sql, const Args&... args) {
    return conversation_testing::number(*runtime, sql, args...);
  }
  template <class... Args>
  std::string text(std::string_view sql, const Args&... args) {
    return store([&](core::Store& s) {
      return ok(s.connection().query_row(sql, [](const core::Row& row) { return row.text(0); }, args...));
    });
  }

  std::shared_ptr<Admission> admission = std::make_shared<Admission>();
  std::shared_ptr<ProfileRuntime> runtime;

 private:
  std::filesystem::path root_;
  std::mutex mutex_;
  std::optional<std::string> busy_;
  std::vector<core::Run> started_;
};

}  // namespace kestrova::runtime::conversation_testing
