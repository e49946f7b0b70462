#include "kestrova/runtime/research/research_search.hpp"

#include <mutex>
#include <utility>

#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_execution.hpp"

namespace kestrova::runtime::research_search {

std::expected<nlohmann::json, std::string> refresh_index(ProfileRuntime& runtime, std::string_view query) {
  return refresh_index(runtime, query, [](ProfileRuntime& rt, std::string_view operation, const nlohmann::json& args) {
    return research_execution::execute(rt, operation, args);
  });
}

std::expected<nlohmann::json, std::string> refresh_index(ProfileRuntime& runtime, std::string_view query,
                                                         const Execute& execute, std::size_t max_pages) {
  std::lock_guard lock(runtime.research_search_mutex());
  const auto& config = runtime.config();
  const core::ResearchPaths paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  auto directory = core::storage_paths::ensure_cache_directory(paths.cache / "indexes", "research-search", false);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto cache = core::research_search_cache::open(directory->path() / "search.sqlite");
  if (!cache) return std::unexpected(std::move(cache.error()));

  for (std::size_t page = 0;; ++page) {
    auto position = core::research_search_cache::checkpoint(*cache);
    if (!position) return std::unexpected(std::move(position.error()));
    if (page == max_pages) return std::unexpected(std::string(kNoProgress));
    auto reply = execute(runtime, "search_changes",
                         nlohmann::json{{"generation", position->generation}, {"cursor", position->cursor}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto delta = base::json::from_value<core::SearchDelta>(*reply);
    if (!delta) return std::unexpected(std::string(kSyncFailed) + delta.error().message);
    if (auto applied = core::research_search_cache::sync(*cache, *delta); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    if (!delta->has_more) break;
    // A page that asks for more without moving would be asked for forever.
    if (!delta->reset && delta->generation == position->generation && delta->cursor == position->cursor) {
      return std::unexpected(std::string(kNoProgress));
    }
  }
  auto found = core::research_search_cache::search(*cache, query);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(*found);
}

}  // namespace kestrova::runtime::research_search
