#pragma once

// The research search index of a profile: a local full-text copy of the
// research service's search feed ("search.sqlite" in the owned cache
// directory "research-search" under the research cache's "indexes"), caught
// up page by page from the service's "search_changes" before every query.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/core/research_search_cache.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::research_search {

inline constexpr std::string_view kSyncFailed = "研究搜索同步失败：";
inline constexpr std::string_view kNoProgress = "研究搜索同步没有进展，请重试";
inline constexpr std::size_t kMaxPages = 10000;

// One research service operation (research_execution::execute's form).
using Execute = std::function<std::expected<nlohmann::json, std::string>(ProfileRuntime&, std::string_view operation,
                                                                        const nlohmann::json& args)>;

// Brings the index up to the service's feed and answers the items whose
// text matches `query` (newest first, at most 100), or the first failure's
// text. A page with more to come that neither resets nor moves its
// generation or cursor ends the call with "研究搜索同步没有进展，请重试"; so do
// more than `max_pages` pages in one call. Blocking; one call of a profile
// at a time (the runtime's research search lock).
std::expected<nlohmann::json, std::string> refresh_index(ProfileRuntime& runtime, std::string_view query);
std::expected<nlohmann::json, std::string> refresh_index(ProfileRuntime& runtime, std::string_view query,
                                                         const Execute& execute, std::size_t max_pages = kMaxPages);

}  // namespace kestrova::runtime::research_search

template <>
struct kestrova::base::json::Describe<kestrova::core::SearchDocument> {
  using T = kestrova::core::SearchDocument;
  static constexpr std::string_view name = "SearchDocument";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("item", &T::item),
      field("text", &T::text),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::SearchDelta> {
  using T = kestrova::core::SearchDelta;
  static constexpr std::string_view name = "SearchDelta";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("generation", &T::generation), field("cursor", &T::cursor), field("reset", &T::reset),
      field("has_more", &T::has_more),     field("documents", &T::documents),
  };
};
