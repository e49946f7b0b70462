#pragma once

// What the tests of the follow-up, question, source, folder, terminal,
// model-test and catalog commands share: the desktop on the headless shell
// with real runtime profiles over a private data root (real SQLite), a start-up
// model, a turn runner that only records the runs it is handed, a registered
// account client (unconfigured unless a test gives one), and the in-process
// invoke entry.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/registration.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/sqlite.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/gateway/provider_catalog.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_runtime.hpp"
#include "shell/account_state.hpp"
#include "shell/commands.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "shell/startup_sequence.hpp"
#include "../../../../components/kestrova-runtime/tests/conversation/conversation_testing.hpp"
#include "shell_testing.hpp"
#include "signed_in_testing.hpp"

namespace kestrova::desktop::shell::testing {

namespace conversation_testing = runtime::conversation_testing;

namespace module_testing {

namespace asio = boost::asio;

class NamespaceClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/modules"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<NamespaceClient>(); }
};

class Admitted : public runtime::DataReadiness {
 public:
  core::TextResult<> check_ready() override { return {}; }
};

struct StartedRuns {
  std::mutex mutex;
  std::vector<core::Run> runs;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return runs.size();
  }
};

struct Options {
  // The registry in place of the desktop's; none: the desktop's own.
  std::shared_ptr<CommandRegistry> registry;
  bool sign_in = true;
  // The registered account client; none: one without a service address.
  std::optional<runtime::account::AccountClient> account;
  // The start-up model variables of the profiles.
  bool startup_model = true;
  // Replaces the runtime functions' entries after the desktop's are in.
  std::function<void(runtime::RuntimeFunctions&)> functions;
  // The engine program of the profiles; none: the installed engine.
  std::optional<fs::path> engine_program;
  // Changes the profiles' base configuration last.
  std::function<void(runtime::ProfileConfig&)> config;
  // The profiles' private git; none: none.
  std::optional<fs::path> private_git;
};

// Polls `done` every 10 ms for at most 30 s (a busy machine's).
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

template <class T>
T ok(core::StoreResult<T> result) {
  if (!result) throw std::runtime_error("store error: " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace module_testing

class CommandModuleTest : public ::testing::Test {
 protected:
  template <class F>
  static bool eventually(F done) {
    return module_testing::eventually(std::move(done));
  }

  void start(module_testing::Options options = {}) {
    HeadlessShell& shell = desktop.make();
    if (options.registry) shell.manage(options.registry);
    auto runs = this->runs;
    const auto root = folder.root / "profiles";
    shell.manage(std::make_shared<StartupSequence>(
        StartupSequence{[runs, root, options, this](AppHandle& app) -> boost::asio::awaitable<bool> {
          runtime::ProfileConfig base;
          base.profile_dir = root;
          base.cache_dir = root / "cache";
          base.log_dir = root / "logs";
          base.temp_dir = root / "temp";
          base.engine_program = options.engine_program ? *options.engine_program
                                                       : fs::path(KESTROVA_SOURCE_DIR) / "runtime/codex/bin/codex";
          if (options.private_git) base.private_git_path = *options.private_git;
          if (options.startup_model) {
            base.startup_model = runtime::StartupModelSettings{"model-a", "http://127.0.0.1:9/v1", "medium", ""};
          }
          auto functions = runtime_functions(desktop.runtime());
          functions.run_queued_turn = [runs](std::shared_ptr<runtime::ProfileRuntime>, core::Run run) {
            std::lock_guard lock(runs->mutex);
            runs->runs.push_back(std::move(run));
            return runtime::RuntimeTask(nullptr);
          };
          if (options.functions) options.functions(functions);
          if (options.config) options.config(base);
          // The built-in provider catalog (no local file in this folder).
          auto made = runtime::RuntimeProfiles::create(
              base, runtime::provider_catalog::to_profile_catalog(runtime::provider_catalog::load_cached(root / "none")),
              functions);
          if (!made) co_return false;
          app.manage(*made);
          // The switch stops and restarts the studio (an account's start
          // fails at once here: no research release beside the program).
          app.manage(studio::Studio::create(root / "program", {}));
          app.manage(std::make_shared<studio::Views>());
          if (auto lease = (*made)->lease()) lease->runtime().set_launch_context(desktop.runtime().launch_context());
          account_state::register_client(
              app, options.account ? *options.account
                                   : runtime::account::AccountClient("modules-root", runtime::account::Unconfigured{}));
          if (!options.sign_in) co_return true;
          auto switched = co_await profile_state::switch_profile(
              app, std::make_shared<module_testing::NamespaceClient>(), "account-1");
          if (!switched) co_return false;
          if (auto signed_in = (*made)->lease()) co_await stop_account_purge_worker(signed_in->shared_runtime());
          co_return true;
        }}));
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    profiles = shell.state<runtime::RuntimeProfiles>();
    rt = profiles->lease()->shared_runtime();
    rt->set_research_data(std::make_shared<module_testing::Admitted>());
    // Runtimes opened through the profiles have no start-up model: requests
    // select this saved configuration.
    conversation_testing::ConversationTest::save_custom_model(*rt, model_id);
  }

  InvokeOutcome call(std::string name, nlohmann::json args = nlohmann::json::object(),
                     std::chrono::seconds limit = 20s) {
    return invoke_answer(desktop.shell(), std::move(name), std::move(args), limit);
  }

  template <class F>
  auto store(F&& work) {
    return rt->with_store(std::forward<F>(work));
  }

  core::ComposerRequest composer(std::optional<std::string> thread_id, std::string prompt = "研究一下") {
    core::ComposerRequest request = conversation_testing::composer_request(std::move(thread_id), std::move(prompt));
    request.selection = core::ModelSelection{model_id, "v1", std::nullopt, false};
    return request;
  }

  // A run of a new thread (or of `thread_id`) in an engine turn of its own.
  core::Run running(std::optional<std::string> thread_id = std::nullopt, bool goal = false) {
    core::ComposerRequest request = composer(std::move(thread_id));
    request.goal = goal;
    auto resolved = runtime::submission::resolve_profile(*rt, request);
    if (!resolved) throw std::runtime_error("profile: " + resolved.error());
    const core::ModelProfile profile = *resolved;
    core::Run run = store([&](core::Store& s) { return module_testing::ok(core::accept_submission(s, request, profile)); }).run;
    conversation_testing::start_engine_turn(*rt, run);
    return load_run(run.id);
  }

  core::Run load_run(std::string_view id) { return conversation_testing::load_run(*rt, id); }

  void finish(const core::Run& run, core::RunStatus status) { conversation_testing::finish(*rt, run, status); }

  template <class... Args>
  std::int64_t number(std::string_view sql, const Args&... args) {
    return conversation_testing::number(*rt, sql, args...);
  }

  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<module_testing::StartedRuns> runs = std::make_shared<module_testing::StartedRuns>();
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  std::shared_ptr<runtime::ProfileRuntime> rt;
  std::string model_id = "d7f1c0a2-3b4c-4d5e-8f90-123456789abc";
};

}  // namespace kestrova::desktop::shell::testing
