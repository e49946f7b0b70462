#include "kestrova/runtime/market/cache_retention.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrova/base/time.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/release_state.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/log_file.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"
#include "kestrova/runtime/research/research_environment.hpp"

namespace kestrova::runtime::cache_retention {

namespace fs = std::filesystem;

namespace {

bool retention_is_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

bool retention_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The schedule as found: the defaults when there is no file, or when its
// content does not parse (it is rewritten at the end of the pass).
TextResult<Schedule> retention_load(const fs::path& state) {
  if (!retention_exists(state / kScheduleFile)) return Schedule{};
  auto text = core::project_files::read_source_file(state, kScheduleFile);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_schedule(*text);
  if (!parsed) return Schedule{};
  return *parsed;
}

// The sweeps of step 5, stopping at the first failure. A damaged log
// registration keeps its log and fails the pass once the categories are
// swept: it must not keep every cache from being reclaimed.
TextResult<> retention_work(ProfileRuntime& runtime) {
  const ProfileConfig& config = runtime.config();
  const auto paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);

  // 1. What the release state still names.
  auto referenced = core::release_state::read_all(paths);
  if (!referenced) return std::unexpected(std::move(referenced.error()));
  std::set<fs::path> kept = std::move(*referenced);

  // 2. The research logs.
  std::optional<std::string> log_failure;
  if (auto pruned = log_file::prune(paths.logs, kept, base::now_ms()); !pruned) log_failure = std::move(pruned.error());

  // 3. The environment of the source in use.
  if (auto source = studio_context::active_research_source(runtime); source && config.managed_python) {
    auto key = research_environment::environment_key(runtime, *source);
    if (!key) return std::unexpected(std::move(key.error()));
    auto directory = core::storage_paths::allocate_short_directory(paths.cache / "environments", *key);
    if (!directory) return std::unexpected(std::move(directory.error()));
    kept.insert(std::move(*directory));
  }

  // 4. The categories in their order.
  const std::vector<fs::path> protected_paths(kept.begin(), kept.end());
  for (const Category& category : kCategories) {
    fs::path root;
    switch (category.root) {
      case Root::research_cache: root = paths.cache; break;
      case Root::profile_temp: root = config.temp_dir; break;
      case Root::profile_cache: root = config.cache_dir; break;
      case Root::data_root:
        if (!config.device_root) continue;
        root = *config.device_root;
        break;
    }
    root /= fs::path(category.folder);
    TextResult<> swept;
    if (category.root == Root::research_cache && category.folder == "executables") {
      if (!retention_is_directory(core::storage_paths::repository_dir(paths))) continue;
      auto repository = runtime.managed_git();
      if (!repository) return std::unexpected(std::move(repository.error()));
      // A work tree leaves the repository's list before its folder goes.
      swept = core::storage_paths::sweep_cache_root(
          root, protected_paths, category.max_age_ms, category.budget_bytes,
          [&](const core::CacheEntry& entry) {
            return core::project_repository::remove_worktree(*repository, entry.path / "source");
          });
    } else {
      swept = core::storage_paths::sweep_cache_root(root, protected_paths, category.max_age_ms, category.budget_bytes);
    }
    if (!swept) return swept;
  }
  if (log_failure) return std::unexpected(std::move(*log_failure));
  return {};
}

}  // namespace

Schedule next_schedule(const Schedule& before, std::uint64_t now, std::optional<std::string> error) {
  if (!error) return Schedule{now + kHealthyDelayMs, 0, std::nullopt};
  const std::uint32_t failures = std::min(before.failures, kMaxFailures - 1) + 1;
  return Schedule{now + (kBackoffUnitMs << failures), failures, std::move(error)};
}

TextResult<Schedule> parse_schedule(std::string_view text) { return core::read_json_text<Schedule>(text); }

TextResult<> run(ProfileRuntime& runtime, std::int64_t now) {
  // 1.
  auto work = studio_work::lock_work(runtime);
  if (!work) return std::unexpected(std::move(work.error()));
  // 2.
  auto active = runtime.with_store([](core::Store& store) { return core::active_runs(store.connection()); });
  if (!active) return std::unexpected(active.error().display());
  if (!active->empty()) return {};
  // 3.
  const ProfileConfig& config = runtime.config();
  const auto paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  const fs::path state = core::storage_paths::state_dir(paths);
  auto schedule = retention_load(state);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  // 4.
  const std::uint64_t started = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  if (started < schedule->next_ms) return {};
  // 5.
  TextResult<> outcome = retention_work(runtime);
  // 6.
  std::optional<std::string> stored;
  if (!outcome) {
    const auto& redact = runtime.functions().redact_secrets;
    stored = redact ? redact(runtime, outcome.error()) : std::string(kRedactionMissing);
  }
  const Schedule next = next_schedule(*schedule, started, std::move(stored));
  // 7.
  std::error_code error;
  fs::create_directories(state, error);
  if (error) return std::unexpected(core::describe_error(error));
  if (auto written = core::write_json_atomically(state / kScheduleFile, next); !written) return written;
  // 8.
  return outcome;
}

}  // namespace kestrova::runtime::cache_retention
