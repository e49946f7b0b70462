#include "kestrova/runtime/research/research_execution.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <utility>

#include "kestrova/base/json_object.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"
#include "kestrova/runtime/research/research_environment.hpp"
#include "kestrova/runtime/research/research_service.hpp"

namespace kestrova::runtime::research_execution {

namespace fs = std::filesystem;
using json = nlohmann::json;
using core::TextResult;

namespace {

bool execution_is_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The commit a backtest of `reference` runs on: the run's own source commit,
// or the head of the account branch.
TextResult<std::string> execution_commit(const core::ProjectRepository& repository, const json& reference,
                                         const json& content) {
  const bool run = reference.is_object() && reference.value("kind", json()) == "run";
  if (!run) return core::project_git::rev_parse_verify(repository, core::project_repository::kAccountBranch);
  const json* config = content.is_object() && content.contains("config") ? &content["config"] : nullptr;
  if (config == nullptr || !config->is_object() || !config->contains("source_commit") ||
      !(*config)["source_commit"].is_string()) {
    return std::unexpected(std::string(kNoRunSource));
  }
  return (*config)["source_commit"].get<std::string>();
}

// Makes `source` a complete work tree of `commit`. A folder without its
// "project.json" (an interrupted checkout) or a registration whose folder is
// gone (the cache retention removed it) would refuse every later checkout,
// so both are cleared first. Under the studio work lock.
TextResult<> execution_check_out(const core::ProjectRepository& repository, const fs::path& source,
                                 std::string_view commit) {
  if (execution_is_file(source / "project.json")) return {};
  if (auto pruned = core::project_git::run_in_repository(repository, {"worktree", "prune"}); !pruned) {
    return std::unexpected(std::move(pruned.error()));
  }
  if (auto removed = core::project_repository::remove_worktree(repository, source); !removed) return removed;
  std::error_code error;
  fs::remove_all(source, error);
  if (error) return std::unexpected(core::describe_error(error));
  return core::project_repository::add_worktree(repository, source, commit);
}

// Pins the version a backtest runs on and describes it in its arguments.
TextResult<json> execution_prepare_backtest(ProfileRuntime& runtime, json args) {
  if (!args.is_object() && !args.is_null()) return std::unexpected(std::string(kBacktestArgsNotObject));
  // 1. What the reference is.
  const json reference = args.is_object() ? args.value("reference", json()) : json();
  auto content = execute(runtime, "content", json{{"reference", reference}});
  if (!content) return std::unexpected(std::move(content.error()));

  // 2-5. The commit, from the account's repository.
  auto repository = runtime.managed_git();
  if (!repository) return std::unexpected(std::move(repository.error()));
  auto chosen = execution_commit(*repository, reference, *content);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto valid = core::project_git::validate_commit_id(*chosen);
  if (!valid) return std::unexpected(std::move(valid.error()));
  auto commit = core::project_git::rev_parse_verify(*repository, *valid);
  if (!commit) return std::unexpected(std::move(commit.error()));

  // 6. Kept while anything may run on it.
  if (auto kept = core::project_git::run_in_repository(*repository, {"update-ref", "refs/retained/" + *commit, *commit});
      !kept) {
    return std::unexpected(std::move(kept.error()));
  }

  // 7-8. Its work tree.
  const ProfileConfig& config = runtime.config();
  const auto paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  auto directory = core::storage_paths::ensure_cache_directory(paths.cache / "executables", *commit, false);
  if (!directory) return std::unexpected(std::move(directory.error()));
  const fs::path source = directory->path() / "source";
  {
    auto work = studio_work::lock_work(runtime);
    if (auto checked_out = execution_check_out(*repository, source, *commit); !checked_out) {
      return std::unexpected(std::move(checked_out.error()));
    }
  }

  // 9-10. Its environment; the directory held for the runtime's life.
  auto python = research_environment::ensure_environment(runtime, source);
  if (!python) return std::unexpected(std::move(python.error()));
  research_environment::hold_cache_directory(runtime, source, std::move(*directory));

  // 11.
  if (args.is_null()) args = json::object();
  // Written in its members' order, as the service is given it.
  args["_execution"] = base::json::written_object(
      {{"commit", *commit}, {"source", codex::path_text(source)}, {"python", codex::path_text(*python)}});
  return args;
}

}  // namespace

std::expected<json, std::string> execute(ProfileRuntime& runtime, std::string_view operation, const json& args) {
  std::optional<json> pinned;
  if (operation == "backtest") {
    auto prepared = execution_prepare_backtest(runtime, args);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    pinned = std::move(*prepared);
  }
  if (auto started = ResearchService::ensure_started(runtime, false); !started) {
    return std::unexpected(std::move(started.error()));
  }
  auto service = ResearchService::running(runtime);
  if (!service) return std::unexpected(std::string(kNotRunning));
  return service->execute(operation, pinned ? *pinned : args);
}

std::expected<std::string, std::string> execute_text(ProfileRuntime& runtime, std::string_view operation,
                                                     const json& args) {
  if (operation == "backtest") return std::unexpected(std::string(kUnsupported));
  if (auto started = ResearchService::ensure_started(runtime, false); !started) {
    return std::unexpected(std::move(started.error()));
  }
  auto service = ResearchService::running(runtime);
  if (!service) return std::unexpected(std::string(kNotRunning));
  return service->execute_text(operation, args);
}

}  // namespace kestrova::runtime::research_execution
