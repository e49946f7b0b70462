#pragma once

// Conversation search: finding threads by keywords in their title and
// context or in the texts of their conversation, and the excerpt a hit shows.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

// One thread found. A title match has no run and an empty snippet; a
// content match names the run of the matching text and shows its excerpt.
// `context` is the thread's topic name, else the name of its workspace when
// that is not the default one, else empty.
struct SearchHit {
  std::string thread_id;
  std::string workspace_id;
  std::string title;
  std::string context;
  std::int64_t updated_at = 0;
  std::optional<std::string> run_id;
  std::string snippet;

  bool operator==(const SearchHit&) const = default;
};

// At most kSearchPageSize hits; `more` when further threads matched.
struct ItemPage {
  std::vector<SearchHit> items;
  bool more = false;

  bool operator==(const ItemPage&) const = default;
};

}  // namespace kestrova::core

namespace kestrova::core::conversation_search {

inline constexpr std::size_t kMaxQueryChars = 160;
inline constexpr std::size_t kMaxTerms = 8;
inline constexpr std::size_t kSearchPageSize = 40;

// The threads that match `query`, live and not archived (neither themselves
// nor through their workspace): title matches first, then by last update,
// newest first, ties by id. The query is split into terms at Unicode white
// space and each term lower-cased in full; a thread matches when every term
// occurs in its title and context together, or in one of its texts: its
// messages (not the user message of a goal's continuation), its user items,
// and the messages and user items of the history a fork copied, leaving out
// the runs an edit replaced. The texts are lowered by SQLite, ASCII letters
// only, so an upper-case letter outside ASCII in a text never matches. No
// terms match every thread by title. Refusals: "搜索内容不能超过 160 个字符"
// (counted before anything is removed), "请使用不超过 8 个关键词". Reads only.
// A content hit names the run of its matching text with the least run id
// (the least text among that run's) and shows that text's excerpt. The text
// indexes narrow the texts read to those that may match; the comparison
// above decides.
StoreResult<ItemPage> search(Store& store, std::string_view query);

// The same answer as `search`, found by reading every text of every eligible
// thread, without the text indexes.
StoreResult<ItemPage> scan(Store& store, std::string_view query);

// The excerpt of `text` around the first occurrence of `term` (already lower
// case) in the fully lower-cased text: at most 160 characters of the text
// itself, starting 35 characters before the match (at the start when the match
// is nearer, or when there is none), its white space runs folded into single
// spaces and trimmed, with "…" in front when it does not start at the
// beginning and "…" at the end when the text goes on past it.
std::string snippet(std::string_view text, std::string_view term);

}  // namespace kestrova::core::conversation_search

template <>
struct kestrova::base::json::Describe<kestrova::core::SearchHit> {
  using T = kestrova::core::SearchHit;
  static constexpr std::string_view name = "SearchHit";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("thread_id", &T::thread_id),
      field("workspace_id", &T::workspace_id),
      field("title", &T::title),
      field("context", &T::context),
      field("updated_at", &T::updated_at),
      field("run_id", &T::run_id),
      field("snippet", &T::snippet),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ItemPage> {
  using T = kestrova::core::ItemPage;
  static constexpr std::string_view name = "ItemPage";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("items", &T::items),
      field("more", &T::more),
  };
};
