/*
 * Brings an engine from its launch description to a running process: it verifies the program,
 * prepares and locks the state directory, settles paths and the model catalog, makes a folder for
 * this run, writes the configuration and starts the command. The launch coroutine awaits these
 * steps one after another, hands its file work to the worker pool and returns at the first error.
 * The order matters, since later steps use the canonical state root, the held lock and the settled
 * catalog of earlier ones.
 */
#include "kestrova/codex/launch.hpp"


#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/codex/engine_config.hpp"
#include "kestrova/codex/engine_version.hpp"
#include "kestrova/codex/managed_env.hpp"
#include "kestrova/codex/model_catalog.hpp"
#include "kestrova/codex/state_backup.hpp"
#include "kestrova/codex/state_dir.hpp"
#include "kestrova/codex/tool_host_entry.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/file_modes.hpp"
#include "kestrova/platform/paths.hpp"

namespace kestrova::codex {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Serialises the preparation of state directories within the program; the
// lock files decide between programs and after the preparation.
base::AsyncMutex& launch_mutex() {
  // Built on first use and shared by every launch in the program, which is what makes their
  // preparations wait for one another.
  static base::AsyncMutex mutex;
  return mutex;
}

std::unexpected<AgentError> transport(const std::error_code& error) {
  return std::unexpected(AgentError::transport(agent::IoError::os(error)));
}

// Runs `work` (which answers an EngineResult) on the worker pool. The work
// owns everything it touches, since it runs on even when the launch is
// abandoned.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_worker(base::WorkerPool& workers, F work) {
  // An exception derived from std::exception becomes a transport error here, so callers check one
  // kind of failure. The result type of `work` must therefore be constructible from an unexpected
  // AgentError.
  try {
    co_return co_await workers.run_blocking(std::move(work));
  } catch (const std::exception& error) {
    co_return std::unexpected(AgentError::transport(agent::IoError::made(error.what())));
  }
}

// The per-engine folder "process-config-XXXXXX" in the state root, held while its engine runs
// and removed with its contents when its owner goes. What engines of killed processes left there
// goes before a new one is made.
class ProcessConfigFolder {
 public:
  static EngineResult<ProcessConfigFolder> create(const fs::path& state_root) {
    core::remove_abandoned_folders(state_root, kProcessConfigPrefix);
    auto folder = core::HeldFolder::create(state_root, kProcessConfigPrefix);
    if (!folder) return std::unexpected(AgentError::transport(agent::IoError::made(std::move(folder.error()))));
    return ProcessConfigFolder(std::move(*folder));
  }

  const fs::path& path() const { return folder_.path(); }

 private:
  // Private, so that a new object comes from create and starts out with a folder it holds.
  explicit ProcessConfigFolder(core::HeldFolder folder) : folder_(std::move(folder)) {}
  core::HeldFolder folder_;
};

// What an engine keeps of its launch. Members are destroyed bottom up: the
// engine (and its process tree) first, then its folder, then the lock.
struct LaunchedEngine {
  EngineLaunch launch;
  platform::File state_lock;
  ProcessConfigFolder config_folder;
  std::shared_ptr<CodexEngine> engine;
};

// Carries the launch back from the worker together with the lock, because the preparation works on
// a copy and the caller's launch does not see its changes.
struct PreparedState {
  EngineLaunch launch;  // with the canonical state root
  platform::File state_lock;
};

EngineResult<fs::path> canonical_form(const fs::path& path) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return transport(resolved.error());
  return std::move(*resolved);
}

EngineResult<fs::path> created_canonical(const fs::path& folder) {
  std::error_code error;
  // A folder that already exists is no error here, so repeated launches with the same path pass.
  fs::create_directories(folder, error);
  if (error) return transport(error);
  return canonical_form(folder);
}

EngineResult<fs::path> managed_program(const fs::path& program) {
  std::error_code ignored;
  // A relative path, a missing file and a folder all give the same configuration error. The error
  // code can be ignored because a failed lookup already answers false.
  if (!program.is_absolute() || !fs::is_regular_file(program, ignored)) {
    return std::unexpected(AgentError::config("托管运行工具缺失，请修复客户端运行环境"));
  }
  return canonical_form(program);
}

// The managed tools' and folders' paths in canonical form; the Python
// executable stays as given. The first failure ends it.
EngineResult<ManagedResearchEnvironment> normalize_managed_paths(ManagedResearchEnvironment environment) {
  // Once this is set, `resolve` skips the remaining paths, so folders later in the list are not
  // created either.
  std::optional<AgentError> failure;
  auto resolve = [&](fs::path& path, EngineResult<fs::path> (*how)(const fs::path&)) {
    if (failure) return;
    auto resolved = how(path);
    if (resolved) {
      path = std::move(*resolved);
    } else {
      failure = std::move(resolved.error());
    }
  };
  // The research root is created only along with `uv`; without it, the root and the further tool
  // stay as given.
  if (environment.uv) {
    resolve(*environment.uv, managed_program);
    if (environment.further_tool) resolve(*environment.further_tool, managed_program);
    resolve(environment.research_environment_root, created_canonical);
  }
  // The execution directory is only resolved, whereas the temporary directory is created when it
  // does not exist yet.
  resolve(environment.execution_directory, canonical_form);
  resolve(environment.temporary_directory, created_canonical);
  for (fs::path& directory : environment.directories) resolve(directory, canonical_form);
  if (failure) return std::unexpected(std::move(*failure));
  return environment;
}

// Composes the configuration and puts it where the engine reads it: into
// config.toml, or (concurrent mode) into the overrides it answers.
EngineResult<std::vector<std::string>> write_configuration(const EngineLaunch& launch, const fs::path& config_folder,
                                                           const platform::Environment& desktop) {
  // With a model this call also writes the catalog file, so the step touches the disk even in
  // concurrent mode.
  auto text = compose_configuration(launch, config_folder, desktop);
  if (!text) return std::unexpected(std::move(text.error()));
  // These overrides become `-c` arguments in build_engine_command. The empty list returned at the
  // end means that the settings are in the file instead.
  if (launch.concurrent) return config_overrides(*text);
  if (auto written = write_state_file(launch.codex_home() / kConfigFileName, *text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::vector<std::string>();
}

// Copies out of the launch what the engine needs while it runs. Without a model, the model fields
// keep their defaults.
EngineSettings engine_settings(const EngineLaunch& launch) {
  EngineSettings settings;
  if (launch.model) {
    settings.model = launch.model->slug;
    settings.reasoning_effort = launch.model->reasoning_effort;
    settings.model_catalog = launch.model->catalog;
    settings.fast_service_tier = launch.model->fast_service_tier;
  }
  settings.tool_host = launch.tool_host;
  settings.research_environment = launch.research_environment;
  settings.probe_mode = launch.probe_mode;
  settings.request_timeout = launch.request_timeout;
  settings.home = launch.codex_home();
  return settings;
}

}  // namespace

// The text starts in one of three ways: from the model, from the managed stub or, with neither,
// from the memory settings alone. The first two go on through the tool host, managed environment
// and memory steps. Each successful path ends by merging the skill states of the saved
// config.toml, so that file must still be the old one when this runs; write_configuration replaces
// it only afterwards.
EngineResult<std::string> compose_configuration(const EngineLaunch& launch, const fs::path& config_folder,
                                                const platform::Environment& desktop) {
  const fs::path saved_config = launch.codex_home() / kConfigFileName;
  EngineResult<std::string> text;
  if (launch.model) {
    // launch_engine settles the catalog before it composes the configuration; a caller that passes
    // a model without one gets this error.
    if (!launch.model->catalog) return std::unexpected(AgentError::invalid_response("missing model catalog"));
    text = write_model_config(*launch.model, launch.mock_server_command);
    if (!text) return text;
    // In concurrent mode the catalog goes into the folder of this run, so that engines sharing one
    // home do not overwrite each other's file.
    const fs::path catalog_file = (launch.concurrent ? config_folder : launch.codex_home()) / kModelCatalogFileName;
    if (auto written = write_state_file(catalog_file, base::json::to_string(*launch.model->catalog)); !written) {
      return std::unexpected(std::move(written.error()));
    }
    text = set_model_catalog_path(*text, catalog_file);
  } else if (launch.research_environment) {
    text = std::string(kManagedStubConfig);
  } else {
    text = write_memory_config("", launch.memories, std::nullopt);
    if (!text) return text;
    return merge_saved_skill_states(*text, saved_config);
  }
  // Each step rewrites the text of the one before. The tests of `text` skip the rest after a
  // failure, so the first error reaches the caller unchanged.
  if (text && launch.tool_host) text = config_toml::write_tool_host_server(*text, *launch.tool_host);
  if (text && launch.research_environment) {
    text = write_windows_permissions(*text, *launch.research_environment, desktop);
  }
  if (text) text = write_memory_config(*text, launch.memories, launch.model);
  if (text) text = merge_saved_skill_states(*text, saved_config);
  return text;
}

EngineResult<EngineCommand> build_engine_command(const EngineLaunch& launch, const std::vector<std::string>& overrides,
                                                 const platform::Environment& desktop) {
  EngineCommand command = engine_command(launch.engine_program, desktop);
  command.args = {"app-server", "--strict-config", "--listen", "stdio://"};
  // Each override becomes a pair of arguments: `a=1` and `b=2` are passed as `-c a=1 -c b=2`.
  for (const auto& setting : overrides) {
    command.args.emplace_back("-c");
    command.args.push_back(setting);
  }
  if (launch.research_environment) {
    if (auto applied = apply_managed_environment(*launch.research_environment, command, desktop); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  if (launch.tool_host) command.args.insert(command.args.end(), {"-c", "features.default_mode_request_user_input=true"});
  command.args.insert(command.args.end(), {"-c", "features.goals=false"});
  command.working_directory = launch.state_root;
  // Set after the managed environment has been applied, so these two paths win over an inherited
  // or managed value of the same name.
  command.environment.set("CODEX_HOME", path_text(launch.codex_home()));
  command.environment.set("CODEX_SQLITE_HOME", path_text(launch.sqlite_home()));
  // The key travels in a field of its own rather than in the arguments or the environment
  // assembled here.
  if (launch.model) command.provider_key = launch.model->provider_key;
  if (launch.tool_host) tool_host::set_endpoint_env(*launch.tool_host, command);
  // Without user work the command keeps its default creation mask.
  if (launch.user_work) command.creation_mask = platform::user_creation_mask();
  return command;
}

// Both parameters are taken by value, so they live in the coroutine frame across every suspension
// and `desktop` can refer into it. On an early return the locals go with the frame, which releases
// a lock or folder already obtained.
asio::awaitable<EngineResult<std::shared_ptr<CodexEngine>>> launch_engine(LaunchContext context,
                                                                          EngineLaunch launch) {
  base::WorkerPool& workers = *context.workers;
  const platform::Environment& desktop = context.environment;

  if (auto verified = co_await verify_engine_program(launch.engine_program, desktop, context.program_run_limit);
      !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }

  // The work of each blocking step is a named object: GCC 12 destroys a
  // lambda's captures twice when the lambda is a temporary of a co_await.
  auto prepare = [launch, desktop]() mutable -> EngineResult<PreparedState> {
    // Works on the lambda's own copy of the launch, which comes back with the canonical state
    // root. The outer launch is replaced only after this has succeeded.
    auto lock = prepare_state_directory(launch, desktop);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return PreparedState{std::move(launch), std::move(*lock)};
  };
  // Held across the awaited preparation and released before the result is checked, so a failed
  // preparation lets the next launch go on as well.
  auto guard = co_await launch_mutex().lock();
  auto prepared = co_await on_worker(workers, std::move(prepare));
  guard.unlock();
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  launch = std::move(prepared->launch);
  platform::File state_lock = std::move(prepared->state_lock);

  if (launch.research_environment) {
    auto normalize = [environment = *launch.research_environment] { return normalize_managed_paths(environment); };
    auto normalized = co_await on_worker(workers, std::move(normalize));
    if (!normalized) co_return std::unexpected(std::move(normalized.error()));
    launch.research_environment = std::move(*normalized);
  }

  // Settling the catalog may run the engine program with the state root as its working directory,
  // so it has to follow the preparation of that directory.
  if (launch.model) {
    if (auto settled = co_await settle_model_catalog(launch, desktop, context.program_run_limit); !settled) {
      co_return std::unexpected(std::move(settled.error()));
    }
  }

  auto make_folder = [root = launch.state_root] { return ProcessConfigFolder::create(root); };
  auto config_folder = co_await on_worker(workers, std::move(make_folder));
  if (!config_folder) co_return std::unexpected(std::move(config_folder.error()));

  // Comes before the configuration step, which may replace config.toml and the catalog file in the
  // home, so that a backup is not taken after those files have changed.
  if (auto backed_up = co_await upgrade::backup_engine_home(workers, launch); !backed_up) {
    co_return std::unexpected(std::move(backed_up.error()));
  }

  auto configure = [launch, folder = config_folder->path(), desktop] {
    return write_configuration(launch, folder, desktop);
  };
  auto overrides = co_await on_worker(workers, std::move(configure));
  if (!overrides) co_return std::unexpected(std::move(overrides.error()));

  auto command = build_engine_command(launch, *overrides, desktop);
  if (!command) co_return std::unexpected(std::move(command.error()));
  // The settings are copied from the launch here, before the launch is moved into LaunchedEngine
  // below.
  auto engine = CodexEngine::start(context.executor, std::move(*command), engine_settings(launch));
  if (!engine) co_return std::unexpected(std::move(engine.error()));

  // From here one object owns the launch, the lock, the folder and the engine, so their release
  // follows the member order of LaunchedEngine instead of the order of the locals above.
  auto launched = std::make_shared<LaunchedEngine>(
      LaunchedEngine{std::move(launch), std::move(state_lock), std::move(*config_folder), std::move(*engine)});
  CodexEngine* raw = launched->engine.get();
  // The aliasing constructor yields a pointer to the engine that owns the whole LaunchedEngine:
  // when the last copy goes, the engine ends, then the folder is removed, then the lock is
  // released. `raw` is read beforehand because `launched` is moved from here.
  co_return std::shared_ptr<CodexEngine>(std::move(launched), raw);
}

}  // namespace kestrova::codex
