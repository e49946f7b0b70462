// The execution-environment probe: a throw-away engine runs the managed
// Python and uv as it would run a research command.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/command_exec.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/python_check.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"

namespace kestrova::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace environment_probe {

// The check folder (state root of the throw-away engine) with the folders the
// engine's commands expect inside its workspace.
TextResult<core::CacheLease> prepare_check_directory(const fs::path& profile_dir) {
  // The returned lease stands for the check folder, so the caller has to keep it until the engine
  // has stopped.
  auto lease = core::storage_paths::take_ephemeral_directory(profile_dir / "checks");
  if (!lease) return std::unexpected(std::move(lease.error()));
  const fs::path workspace = lease->path() / "workspace";
  for (const fs::path& folder : {workspace / "inputs", workspace / ".tmp"}) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(std::string(kProbeDirectoryFailed));
  }
  return lease;
}

// Keeps the engine inside the check folder: commands run in workspace, and the temporary directory
// is files beside it. With no managed tool configured, the uv fields keep their defaults.
codex::EngineLaunch check_launch(ProfileRuntime& runtime, const fs::path& check_directory, const fs::path& python) {
  codex::EngineLaunch launch(runtime.config().engine_program, check_directory);
  codex::ManagedResearchEnvironment research;
  research.execution_directory = check_directory / "workspace";
  research.temporary_directory = check_directory / "files";
  research.python = python;
  if (auto tools = environment::execution_tools(runtime)) {
    research.uv = tools->managed_tool_path;
    research.research_environment_root = tools->managed_tools_dir;
    research.further_tool = tools->companion_path;
  }
  launch.research_environment = std::move(research);
  return launch;
}

// Launch, initialise, the two probes, shutdown. The engine is dropped before
// this returns. (Awaitables are made in statements of their own: GCC 12
// destroys temporaries of a co_await expression twice.)
asio::awaitable<TextResult<>> run_engine_checks(ProfileRuntime& runtime, codex::EngineLaunch launch) {
  auto launching = runtime_engines::launch(runtime, std::move(launch));
  auto engine = co_await std::move(launching);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  // Starts as success. From here on failed checks do not return early, so they too go through
  // shutdown and reset.
  TextResult<> outcome;
  if (auto initialized = co_await (*engine)->initialize(); !initialized) {
    outcome = std::unexpected(initialized.error().display());
  } else if (auto checked = co_await codex::execution::check_environment(**engine); !checked) {
    outcome = std::unexpected(checked.error().display());
  }
  auto stopped = co_await (*engine)->shutdown();
  // The first error wins: a failed shutdown is reported if the checks passed, and does not hide an
  // earlier cause.
  if (outcome && !stopped) outcome = std::unexpected(stopped.error().display());
  // The engine has to be gone before run_probe releases the folder that holds its state.
  engine->reset();
  co_return outcome;
}

// Checks the Python version first, so a failure there ends the probe before a folder or an engine
// is made. runtime and context are references and must outlive the coroutine; probe_environment
// keeps both in its frame.
asio::awaitable<TextResult<>> run_probe(ProfileRuntime& runtime, const codex::LaunchContext& context) {
  const ProfileConfig& config = runtime.config();
  auto version_check = codex::programming::python_version_check(config.managed_python);
  if (auto python = co_await std::move(version_check); !python) co_return std::unexpected(std::move(python.error()));
  if (!config.managed_python) co_return std::unexpected(std::string(kProbeNoPython));

  // The work on the pool owns what it touches: it runs to its end even when
  // the task is aborted meanwhile.
  auto preparing = context.workers->run_blocking(
      [profile_dir = config.profile_dir] { return prepare_check_directory(profile_dir); });
  auto lease = co_await std::move(preparing);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  codex::EngineLaunch launch = check_launch(runtime, lease->path(), *config.managed_python);
  auto checking = run_engine_checks(runtime, std::move(launch));
  TextResult<> outcome = co_await std::move(checking);
  // Reached after failed checks too, since outcome is carried along and not acted on here. The
  // lease moves into the job, so the folder is released on the pool and not on the coroutine's
  // executor.
  auto releasing = context.workers->run_blocking(
      [held = std::make_shared<core::CacheLease>(std::move(*lease))] { held->release(); });
  co_await std::move(releasing);
  co_return outcome;
}

}  // namespace environment_probe

asio::awaitable<void> environment::probe_environment(std::shared_ptr<ProfileRuntime> runtime) {
  auto context = runtime->launch_context();
  // start_probe makes the same test, but this coroutine fetches the context anew and needs its
  // pool.
  if (!context) {
    record_probe_outcome(*runtime, std::unexpected(std::string(kLaunchContextMissing)));
    co_return;
  }
  auto probing = environment_probe::run_probe(*runtime, *context);
  TextResult<> outcome = co_await std::move(probing);
  // Recording writes and syncs a file and waits for the environment mutex, so it runs on the pool.
  // The job shares ownership of runtime and owns the outcome, so it does not depend on this
  // coroutine's frame.
  auto recording = context->workers->run_blocking(
      [runtime, outcome = std::move(outcome)] { record_probe_outcome(*runtime, outcome); });
  co_await std::move(recording);
}

RuntimeTask environment::start_probe(std::shared_ptr<ProfileRuntime> runtime) {
  auto context = runtime->launch_context();
  // The context supplies the executor, so without it nothing can be spawned and the failure is
  // recorded on the calling thread. That takes the environment mutex, which the caller must
  // therefore not hold.
  if (!context) {
    record_probe_outcome(*runtime, std::unexpected(std::string(kLaunchContextMissing)));
    return RuntimeTask(nullptr);
  }
  // The coroutine takes over this share of runtime and so keeps it alive for the length of the
  // probe.
  return make_runtime_task(base::spawn_task(context->executor, probe_environment(std::move(runtime))));
}

}  // namespace kestrova::runtime
