/*
 * Keeps a local SQLite search index in step with a paged feed of changes, then answers the query
 * from that index. Each pass reads the index's checkpoint, sends it as the request and applies the
 * page that comes back, so the index itself holds the loop's position. The two public overloads
 * differ in how a page is fetched and parsed and in who sets the page limit; both hand a page
 * reader to one shared loop. A failure at any step ends the call with its text instead of search
 * results.
 */
#include "kestrova/runtime/research/research_search.hpp"

#include <functional>
#include <mutex>
#include <utility>

#include "kestrova/base/json.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/core/records/search_cursor.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_execution.hpp"

namespace kestrova::runtime::research_search {

// The reply of a feed page as it is written: its "result" read by the record
// reader, which refuses a key given twice (the parsed value of an injected
// operation has no such rule left to check). Other members are skipped.
struct SearchReply {
  core::SearchDelta result;
};

}  // namespace kestrova::runtime::research_search

template <>
struct kestrova::base::json::Describe<kestrova::runtime::research_search::SearchReply> {
  using T = kestrova::runtime::research_search::SearchReply;
  static constexpr std::string_view name = "SearchReply";
  static constexpr auto fields = std::tuple{field("result", &T::result)};
};

namespace kestrova::runtime::research_search {

namespace {

// One page of the feed at a position: the delta or the failure's text.
using PageRead = std::function<std::expected<core::SearchDelta, std::string>(const nlohmann::json& args)>;

std::expected<nlohmann::json, std::string> search_refresh(ProfileRuntime& runtime, std::string_view query,
                                                          const PageRead& read_page, std::size_t max_pages) {
  // Held over the whole refresh, page reads included, so no other refresh on this runtime can move
  // the checkpoint between the request built from it and the page applied to it.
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
    // The limit is met only after a page that still had more: with max_pages 2, two pages are read
    // and applied and the third pass fails here. With 0 nothing is read.
    if (page == max_pages) return std::unexpected(std::string(kNoProgress));
    // The change request: {"generation", "cursor"}, in that order.
    auto delta = read_page(base::json::to_written_value(*position));
    if (!delta) return std::unexpected(std::move(delta.error()));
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

}  // namespace

std::expected<nlohmann::json, std::string> refresh_index(ProfileRuntime& runtime, std::string_view query) {
  const PageRead read_page = [&runtime](const nlohmann::json& args) -> std::expected<core::SearchDelta, std::string> {
    auto text = research_execution::execute_text(runtime, "search_changes", args);
    if (!text) return std::unexpected(std::move(text.error()));
    auto reply = base::json::read<SearchReply>(*text);
    // The prefix marks a reply that could not be read; an error from the execution itself is
    // passed on unchanged.
    if (!reply) return std::unexpected(std::string(kSyncFailed) + reply.error().message);
    return std::move(reply->result);
  };
  return search_refresh(runtime, query, read_page, kMaxPages);
}

std::expected<nlohmann::json, std::string> refresh_index(ProfileRuntime& runtime, std::string_view query,
                                                         const Execute& execute, std::size_t max_pages) {
  // Capturing by reference holds because the shared loop is done with the reader before this
  // function returns.
  const PageRead read_page = [&](const nlohmann::json& args) -> std::expected<core::SearchDelta, std::string> {
    auto reply = execute(runtime, "search_changes", args);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An injected operation answers the bare delta, with no "result" member around it.
    auto delta = base::json::from_value<core::SearchDelta>(*reply);
    if (!delta) return std::unexpected(std::string(kSyncFailed) + delta.error().message);
    return std::move(*delta);
  };
  return search_refresh(runtime, query, read_page, max_pages);
}

}  // namespace kestrova::runtime::research_search
