#pragma once

// What the tests of the profile runtime and the runtime profiles share: a
// real io_context for the tasks, a table of test doubles for the calls into
// later services, and configuration builders over a private folder.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/records/composer_request.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/turn/runtime_functions.hpp"
#include "profiles_testing.hpp"

namespace kestrova::runtime::runtime_testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context served by two threads; run() awaits a coroutine on a strand.
class Loop {
 public:
  Loop() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    auto strand = asio::make_strand(io_);
    return asio::co_spawn(strand, std::move(op), asio::use_future).get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// A flag that tasks of the doubles poll until a test sets it.
struct Release {
  std::atomic<bool> set{false};
  asio::awaitable<void> wait() const {
    while (!set.load()) co_await sleep_for(5ms);
  }
};

// The doubles behind a RuntimeFunctions table, counting what was called.
struct Doubles {
  std::mutex mutex;
  std::optional<std::string> busy;
  core::TextResult<ConnectionReport> reconciled = ConnectionReport{};
  core::TextResult<> probe_outcome = {};
  std::atomic<int> turns{0}, probes{0}, shutdowns{0}, purges{0};
  std::vector<std::string> redacted;  // texts given to redact_secrets
  std::atomic<int> prediction_cancels{0};
  std::vector<std::string> stopped_runs;                      // ids given to stop_active_run
  std::map<std::string, std::filesystem::path> agent_dirs;  // thread_agent_dir's answers before the real one's
  Release tasks_end;                  // turn and probe tasks run until it is set
  std::atomic<bool> terminal_busy{false};  // terminals_busy's answer

  // The assembled table with the counted entries replaced by doubles.
  RuntimeFunctions table(Loop& loop) {
    RuntimeFunctions functions = runtime_functions(loop.executor());
    functions.busy_reason = [this](ProfileRuntime&) {
      std::lock_guard lock(mutex);
      return busy;
    };
    functions.redact_secrets = [this](ProfileRuntime&, std::string_view text) {
      std::lock_guard lock(mutex);
      redacted.emplace_back(text);
      std::string copy(text);
      for (std::size_t at; (at = copy.find("sk-secret")) != std::string::npos;) copy.replace(at, 9, "[REDACTED]");
      return copy;
    };
    functions.purge_orphan_credentials = [this](ProfileRuntime&) { ++purges; };
    functions.reconcile_credentials = [this](core::Store&, const std::vector<nlohmann::json>&) {
      std::lock_guard lock(mutex);
      return reconciled;
    };
    functions.run_queued_turn = [this, &loop](std::shared_ptr<ProfileRuntime>, core::Run) {
      ++turns;
      return make_runtime_task(base::spawn_task(loop.executor(), tasks_end.wait()));
    };
    functions.environment_probe = [this, &loop](std::shared_ptr<ProfileRuntime> runtime) {
      ++probes;
      auto body = [](Doubles* self, std::shared_ptr<ProfileRuntime> rt) -> asio::awaitable<void> {
        co_await self->tasks_end.wait();
        environment::record_probe_outcome(*rt, self->probe_outcome);
      };
      return make_runtime_task(base::spawn_task(loop.executor(), body(this, std::move(runtime))));
    };
    functions.terminals_busy = [this](ProfileRuntime&) -> asio::awaitable<bool> { co_return terminal_busy.load(); };
    functions.shutdown_runtime = [this, &loop](std::shared_ptr<ProfileRuntime> runtime) {
      ++shutdowns;
      auto body = [](std::shared_ptr<ProfileRuntime> rt) -> asio::awaitable<void> {
        rt.reset();
        co_return;
      };
      return make_runtime_task(base::spawn_task(loop.executor(), body(std::move(runtime))));
    };
    functions.cancel_running = [this, &loop](std::shared_ptr<ProfileRuntime>) {
      ++prediction_cancels;
      auto body = []() -> asio::awaitable<void> { co_return; };
      return make_runtime_task(base::spawn_task(loop.executor(), body()));
    };
    functions.stop_active_run = [this](std::shared_ptr<ProfileRuntime>, std::string_view run_id) -> core::TextResult<> {
      std::lock_guard lock(mutex);
      stopped_runs.emplace_back(run_id);
      return {};
    };
    functions.thread_agent_dir = [this, real = functions.thread_agent_dir](
                                     ProfileRuntime& runtime,
                                     std::string_view thread_id) -> core::TextResult<std::filesystem::path> {
      {
        std::lock_guard lock(mutex);
        auto found = agent_dirs.find(std::string(thread_id));
        if (found != agent_dirs.end()) return found->second;
      }
      return real(runtime, thread_id);
    };
    return functions;
  }
};

class FakeAccountClient : public AccountClient {
 public:
  explicit FakeAccountClient(std::string name_space) : namespace_(std::move(name_space)) {}
  std::string account_namespace() const override { return namespace_; }
  std::shared_ptr<AccountClient> clone() const override { return std::make_shared<FakeAccountClient>(namespace_); }

 private:
  std::string namespace_;
};

class ReadyData : public DataReadiness {
 public:
  core::TextResult<> check_ready() override { return {}; }
};

inline ProviderCatalog provider_list(std::optional<std::string> notice = std::nullopt) {
  return ProviderCatalog{std::vector<nlohmann::json>{nlohmann::json{{"id", "p1"}}}, std::move(notice), false};
}

// An account's configuration under `root`: its own profile folder, the data
// root as device root, the execution environment enabled, a start-up model.
// The entries below `root` (not links) with a bit for group or others, as "<octal mode> <path>".
inline std::vector<std::string> loose_entries(const std::filesystem::path& root) {
  constexpr auto kShared = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto perms = entry.symlink_status().permissions();
    if (entry.is_symlink() || (perms & kShared) == std::filesystem::perms::none) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(perms));
    found.push_back(std::string(mode) + " " + std::filesystem::relative(entry.path(), root).string());
  }
  return found;
}

inline ProfileConfig account_config(const std::filesystem::path& root, std::string_view name = "profile") {
  ProfileConfig config;
  config.scope_key = "scope";
  config.profile_dir = root / name;
  config.cache_dir = root / name / "cache";
  config.log_dir = root / name / "logs";
  config.temp_dir = root / name / "temp";
  config.device_root = root;
  config.account_tool_path = root / "tools" / "account-tool";
  config.startup_model = StartupModelSettings{"model-1", "http://127.0.0.1:9/v1", "high"};
  config.engine_program = root / "codex";
  return config;
}

inline core::ComposerRequest new_thread_request(std::string prompt = "研究一下") {
  core::ComposerRequest request;
  request.client_request_id = base::new_uuid_v4();
  request.workspace_id = "workspace-default";
  request.prompt = std::move(prompt);
  return request;
}

// Waits (polling) until `done` holds, at most 20 s (a busy machine's).
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

}  // namespace kestrova::runtime::runtime_testing
