/*
 * Checks a research source tree by building its front end, then installing and verifying its back
 * end in a throwaway environment. run_candidate_checks gathers tools and host from a runtime and
 * hands them to run_checks, which does the work as a coroutine and moves file operations to the
 * workers. The two back-end commands share one leased directory, which is released at the end
 * whether they pass or fail.
 */
#include "kestrova/runtime/projects/research_checks.hpp"

#include <utility>

#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/projects/project_build.hpp"
#include "projects/build_work.hpp"

namespace kestrova::runtime::research_checks {

namespace fs = std::filesystem;
using research_build::on_workers;

namespace {

std::unexpected<ResearchBuildError> other(std::string message) {
  return std::unexpected(ResearchBuildError::other(std::move(message)));
}

}  // namespace

// Yields the front end's directory when everything passes, otherwise the first failure. Parameters
// are taken by value so that they live in the coroutine across its suspensions.
base::Awaitable<BuildResult<fs::path>> run_checks(research_build::BuildHost host, CheckTools tools, fs::path source,
                                                  fs::path log) {
  // 2. The front end; its directory stays whatever follows.
  project_build::FrontendBuild frontend{source, tools.cache_root, log, tools.node, tools.offline};
  auto built = co_await project_build::build_research_frontend(host, std::move(frontend));
  if (!built) co_return std::unexpected(std::move(built.error()));

  // 3-4. Each tool by its file: the desktop configures paths that need not
  // hold one.
  auto look = [uv = tools.uv, python = tools.python] {
    return std::pair{research_build::tool_present(uv), research_build::tool_present(python)};
  };
  const auto [has_uv, has_python] = co_await on_workers(host, std::move(look));
  // The later dereferences of tools.uv and tools.python rely on these two returns. With both tools
  // absent, uv is the one reported.
  if (!has_uv) co_return other(std::string(kNoUvMessage));
  if (!has_python) co_return other(std::string(kNoPythonMessage));
  auto make_check = [root = tools.cache_root / "checks"] { return core::storage_paths::take_ephemeral_directory(root); };
  auto directory = co_await on_workers(host, std::move(make_check));
  if (!directory) co_return other(std::move(directory.error()));
  // Shared because the lambda sent to the workers at the end carries its own copy.
  auto check = std::make_shared<core::CacheLease>(std::move(*directory));

  // 5-6. In the back end, with the check's own environment.
  const auto child = [&](std::vector<std::string> arguments) {
    // Both commands get the same environment path, so verify runs against what sync installed.
    // Setting it also makes child_environment apply its uv handling.
    return research_build::BuildChild{*tools.uv, source / "backend", std::move(arguments), log, tools.cache_root,
                                      check->path() / "environment", tools.offline};
  };
  const std::string python = tools.python->string();
  // Failures from here on replace this value instead of returning, so that control still reaches
  // the release below.
  BuildResult<fs::path> outcome = *built;
  // (Each command is made before it is awaited: this compiler mistakes string literals inside an
  // awaited expression.)
  auto sync = child({"sync", "--locked", "--no-dev", "--python", python});
  // With --locked, uv fails on an outdated lock file instead of rewriting it.
  auto synced = co_await research_build::child_environment(host, std::move(sync));
  if (!synced) {
    // Only the message is kept: a StepFailed from sync turns into the general kind, whereas
    // verify's error below keeps its kind.
    outcome = other(std::move(synced.error().message));
  } else {
    // --no-sync leaves the environment as sync made it. The data directory sits inside the lease
    // and goes away with it.
    auto verify = child({"run", "--no-sync", "--no-env-file", "--python", python, "python", "-m",
                         "kestrova_research.service", "verify", "--data", (check->path() / "check-data").string()});
    auto verified = co_await research_build::child_environment(host, std::move(verify));
    if (!verified) outcome = std::unexpected(std::move(verified.error()));
  }

  // 7-8. Released, and being ephemeral, deleted.
  auto let_go = [check] { check->release(); };
  co_await on_workers(host, std::move(let_go));
  co_return outcome;
}

base::Awaitable<BuildResult<fs::path>> run_candidate_checks(std::shared_ptr<ProfileRuntime> runtime, fs::path source,
                                                            fs::path log) {
  // A reference into the runtime, which the shared pointer in this coroutine keeps alive until the
  // checks end.
  const ProfileConfig& config = runtime->config();
  // Filled by position, so the values must follow the order of CheckTools' members.
  CheckTools tools{config.managed_tool_companion_path, config.managed_tool_path, config.managed_python,
                   core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir).cache,
                   runtime->studio_activation().load()};
  research_build::BuildHost host = research_build::build_host(*runtime);
  co_return co_await run_checks(std::move(host), std::move(tools), std::move(source), std::move(log));
}

}  // namespace kestrova::runtime::research_checks
