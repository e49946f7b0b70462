#pragma once

// The child processes of research builds and checks: npm, the TypeScript
// compiler and Vite with the managed Node, and the managed uv. One call runs
// one command to its end with a reduced environment that pins npm and uv to
// the research cache's package caches and configuration, standard input the
// null device, both output streams appended to the build log, inside a job
// that ends the whole process tree, within a time limit. Nothing of the
// runner's own goes to the log.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/runtime/profiles/research_build_error.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::research_build {

inline constexpr std::string_view kStepFailedMessage = "研究工程检查或构建失败，请查看构建日志";
inline constexpr std::string_view kTimedOutMessage = "研究构建超过 5 分钟，已停止";
inline constexpr std::string_view kStartFailedPrefix = "无法启动研究检查程序：";
inline constexpr std::chrono::milliseconds kTimeLimit{300'000};

// One command.
struct BuildChild {
  std::filesystem::path program;  // the managed Node or uv
  std::filesystem::path working_directory;
  std::vector<std::string> arguments;
  std::filesystem::path log;
  std::filesystem::path cache_root;  // holds packages/ and npmrc
  // uv's project environment; present marks a uv run.
  std::optional<std::filesystem::path> project_environment;
  bool offline = false;
};

// What the children of one application share: the application's
// environment, the pool that takes the file work (none: it runs in the
// caller) and the limit of one command.
struct BuildHost {
  platform::Environment environment = platform::Environment::inherit();
  base::WorkerPool* workers = nullptr;
  std::chrono::milliseconds limit = kTimeLimit;
};

// Whether the managed tool `tool` is there: configured, and its path names a
// file (links followed). A configured path whose file is gone is no tool.
inline bool tool_present(const std::optional<std::filesystem::path>& tool) {
  std::error_code error;
  return tool.has_value() && std::filesystem::is_regular_file(*tool, error);
}

// The host of `runtime`'s launch context (its environment and workers); the
// program's own environment and no pool without one.
BuildHost build_host(const ProfileRuntime& runtime);

// The child's whole environment: the application's user and system folders
// and PATH (each only when set), the machine's certificate authorities
// (research_environment::trust_machine_authorities), then NPM_CONFIG_CACHE
// (`package_cache`), NPM_CONFIG_USERCONFIG (cache_root/npmrc), CI,
// UV_NO_CONFIG, UV_NO_ENV_FILE,
// PYTHONUTF8, PYTHONNOUSERSITE; with a project environment also
// UV_PROJECT_ENVIRONMENT, UV_CACHE_DIR (`package_cache`) and
// UV_PYTHON_DOWNLOADS=never; offline NPM_CONFIG_OFFLINE and UV_OFFLINE.
platform::Environment child_variables(const BuildChild& child, const std::filesystem::path& package_cache,
                                      const platform::Environment& application);

// Runs `child` to its end, holding the package cache packages/short("uv")
// (with a project environment) or packages/short("npm") meanwhile; a uv run
// also gets a temporary folder of its own as its TMPDIR, removed once it has
// ended (research_environment::RunTemporaryFolder). Exit 0
// succeeds; another exit status is StepFailed kStepFailedMessage; everything
// else is Other: the log's or the cache's text, kStartFailedPrefix and the
// system's text, kTimedOutMessage after host.limit. A caller that stops
// awaiting ends the child's tree at once.
base::Awaitable<BuildResult<>> child_environment(BuildHost host, BuildChild child);

}  // namespace kestrova::runtime::research_build
