#include "kestrova/runtime/projects/research_build.hpp"

#include <optional>
#include <utility>

#include "kestrova/codex/child_run.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/platform/file_modes.hpp"
#include "kestrova/runtime/profiles/log_file.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_environment.hpp"
#include "projects/build_work.hpp"

namespace kestrova::runtime::research_build {

namespace fs = std::filesystem;

namespace {

BuildResult<> other(std::string message) { return std::unexpected(ResearchBuildError::other(std::move(message))); }

// The open log, the held package cache and, for uv, the temporary folder of
// one run.
struct RunFiles {
  log_file::LogFile log;
  core::CacheLease packages;
  std::optional<research_environment::RunTemporaryFolder> temporary;
};

TextResult<RunFiles> open_run_files(const fs::path& log, const fs::path& cache_root, bool uv,
                                    const platform::Environment& application) {
  auto opened = log_file::open(log);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto packages = core::storage_paths::ensure_cache_directory(cache_root / "packages", uv ? "uv" : "npm", false);
  if (!packages) return std::unexpected(std::move(packages.error()));
  RunFiles files{std::move(*opened), std::move(*packages), std::nullopt};
  if (uv) {
    research_environment::clear_killed_uv_leftovers(files.packages.path());
    auto temporary = research_environment::RunTemporaryFolder::create(application);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    files.temporary.emplace(std::move(*temporary));
  }
  return files;
}

}  // namespace

BuildHost build_host(const ProfileRuntime& runtime) {
  BuildHost host;
  if (auto context = runtime.launch_context()) {
    host.environment = context->environment;
    host.workers = context->workers;
  }
  return host;
}

platform::Environment child_variables(const BuildChild& child, const fs::path& package_cache,
                                      const platform::Environment& application) {
  platform::Environment environment = research_environment::whitelisted(application);
  research_environment::trust_machine_authorities(environment, application);
  environment.set("NPM_CONFIG_CACHE", package_cache.string());
  environment.set("NPM_CONFIG_USERCONFIG", (child.cache_root / "npmrc").string());
  environment.set("CI", "1");
  environment.set("UV_NO_CONFIG", "1");
  environment.set("UV_NO_ENV_FILE", "1");
  environment.set("PYTHONUTF8", "1");
  environment.set("PYTHONNOUSERSITE", "1");
  if (child.project_environment) {
    environment.set("UV_PROJECT_ENVIRONMENT", child.project_environment->string());
    environment.set("UV_CACHE_DIR", package_cache.string());
    environment.set("UV_PYTHON_DOWNLOADS", "never");
  }
  if (child.offline) {
    environment.set("NPM_CONFIG_OFFLINE", "true");
    environment.set("UV_OFFLINE", "true");
  }
  return environment;
}

base::Awaitable<BuildResult<>> child_environment(BuildHost host, BuildChild child) {
  // 1-3. The log and the package cache, on the workers.
  auto open_files = [log = child.log, root = child.cache_root, uv = child.project_environment.has_value(),
                     &application = host.environment] { return open_run_files(log, root, uv, application); };
  auto files = co_await on_workers(host, std::move(open_files));
  if (!files) co_return other(std::move(files.error()));

  // 4-7. The command: no input, both streams the log's end.
  auto output = files->log.duplicate();
  if (!output) co_return other(std::move(output.error()));
  platform::SpawnOptions options;
  options.program = child.program;
  options.args = child.arguments;
  options.working_directory = child.working_directory;
  options.environment = child_variables(child, files->packages.path(), host.environment);
  if (files->temporary) files->temporary->give_to(options.environment);
  options.stdin_file = "/dev/null";
  options.stdout_descriptor = output->get();
  options.stderr_descriptor = output->get();

  // 8-10. Started in a job of its own, awaited within the limit. Every way
  // out of this block ends the job with whatever is left in it (also a
  // caller that stops awaiting).
  BuildResult<> outcome;
  {
    auto started = core::project_git::spawn_in_job(options);
    output->reset();
    if (!started) co_return other(std::string(kStartFailedPrefix) + started.error());
    auto ended = co_await codex::await_exit(started->child.process, host.limit);
    if (!ended) {
      outcome = ended.error().kind == codex::ChildRunFailure::Kind::timed_out
                    ? other(std::string(kTimedOutMessage))
                    : other(core::describe_error(ended.error().error));
    } else if (!ended->success()) {
      outcome = std::unexpected(
          ResearchBuildError{ResearchBuildError::Kind::StepFailed, std::string(kStepFailedMessage)});
    }
  }

  // 11. The job is gone; then the temporary folder, the cache and the log,
  // on the workers.
  auto close_files = [files = std::move(*files), environment = child.project_environment]() mutable {
    if (files.temporary) files.temporary->remove();
    // uv makes its lock files writable and the programs it unpacks runnable for everyone,
    // whatever the creation mask: taken back in its cache and environment.
    if (environment) {
      (void)platform::restrict_tree_to_owner(files.packages.path());
      (void)platform::restrict_tree_to_owner(*environment);
    }
    files.packages.release();
  };
  co_await on_workers(host, std::move(close_files));
  co_return outcome;
}

}  // namespace kestrova::runtime::research_build
