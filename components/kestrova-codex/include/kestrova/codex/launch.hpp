#pragma once

// The launch of an engine: from a launch request to a started engine child,
// ready for initialize.
//
// In order: the engine's version is checked (nothing on disk is touched
// before); the state directory is prepared and locked under one process-wide
// launch mutex; the managed research environment's paths are made canonical;
// the model catalog is settled; a temporary "process-config-XXXXXX" folder is
// made in the state root; the engine state is backed up once; the
// configuration is composed and written (or, in concurrent mode, passed as
// "-c" overrides); the engine child is started in a job of its own.
//
// The returned engine keeps the state directory's lock, the temporary folder
// and the launch request for its life: dropping the last reference to it
// first ends the engine's whole process tree, then removes the temporary
// folder, then releases the lock. A failed launch releases everything it
// had taken and leaves no engine process behind; files it already wrote
// (markers, config.toml, models.json) stay.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/codex/state_dir.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::codex {

// What a launch runs with besides its request.
struct LaunchContext {
  // Runs the engine's output readers.
  boost::asio::any_io_executor executor;
  // Takes the blocking file work. Required; must outlive the launch.
  base::WorkerPool* workers = nullptr;
  // The desktop program's environment, which engine processes start from.
  platform::Environment environment = platform::Environment::inherit();
  // The longest the engine program may take for "--version" and for its
  // pinned catalog.
  Duration program_run_limit = std::chrono::seconds(10);
};

// Launches the engine that `launch` describes. The engine is started, not
// initialised. Call it from a task on a strand (spawn_task gives each one).
boost::asio::awaitable<EngineResult<std::shared_ptr<CodexEngine>>> launch_engine(LaunchContext context,
                                                                                  EngineLaunch launch);

// The configuration text of a launch whose state directory is prepared and
// whose model catalog is settled, through every step that applies: the model
// section (writing the catalog as models.json into `config_folder` in
// concurrent mode, else into codex-home), or the managed stub, or just the
// memory section; the tool host entry; the sandbox settings; the memory
// section; the saved skill states of codex-home's config.toml. Blocking.
EngineResult<std::string> compose_configuration(const EngineLaunch& launch, const std::filesystem::path& config_folder,
                                                const platform::Environment& desktop);

// The engine child's command for a launch whose state directory is prepared:
// "app-server --strict-config --listen stdio://", then the `overrides` as
// "-c" arguments (concurrent mode; empty otherwise), the managed environment,
// "-c features.default_mode_request_user_input=true" with a tool host,
// "-c features.goals=false", the state root as working directory, CODEX_HOME,
// CODEX_SQLITE_HOME, the provider key and the tool endpoint variables.
EngineResult<EngineCommand> build_engine_command(const EngineLaunch& launch, const std::vector<std::string>& overrides,
                                                 const platform::Environment& desktop);

}  // namespace kestrova::codex
