#pragma once

// The research search cache: a local copy of the research service's search
// feed in its own SQLite file ("search.sqlite"), with a trigram full-text
// index over each document's text so that substrings (Chinese text among
// them) are found without asking the service.
//
// The file is a disposable cache. A file that is not a database, or whose
// schema cannot be read, is deleted and created again empty by open(); one
// whose data pages turn out damaged later is deleted by the sync or search
// that meets the damage, so the next open starts empty at the initial
// position and the next sync fetches the whole feed again.
//
// Every error is a plain text: SQLite's own message, the file system's, the
// JSON reader's, or one of the two texts below.

#include <kestrova/core/records/search_cursor.hpp>
#include <kestrova/core/sqlite.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

// One document of a feed page. An absent or null `item` removes the
// document `id`.
struct SearchDocument {
  std::string id;
  std::optional<nlohmann::json> item;
  std::string text;
};

// One page of the feed: the position after it (`generation`, `cursor`),
// whether it starts its generation afresh, whether more pages follow (read
// by the caller only), and its documents in order.
struct SearchDelta {
  std::string generation;
  std::uint64_t cursor = 0;
  bool reset = false;
  bool has_more = false;
  std::vector<SearchDocument> documents;
};

namespace research_search_cache {

inline constexpr std::string_view kInvalidCursorMessage = "研究搜索同步游标无效，请重试";
inline constexpr std::string_view kQueryTooLongMessage = "搜索词过长";

// The query limits: characters of the whole untrimmed text, terms, items
// returned.
inline constexpr std::size_t kMaxQueryChars = 160;
inline constexpr std::size_t kMaxQueryTerms = 8;
inline constexpr std::size_t kMaxResults = 100;

// The query of search(), with the full-text expression as its first and
// second parameter (empty: no index lookup) and the JSON array of all terms
// as its third. The index narrows the candidates by the long terms; the
// `instr` test keeps the documents that hold every term exactly.
inline constexpr std::string_view kQuery =
    "SELECT item FROM documents d WHERE (?='' OR d.rowid IN\n"
    "(SELECT rowid FROM search_text WHERE search_text MATCH ?)) AND NOT EXISTS\n"
    "(SELECT 1 FROM json_each(?) term WHERE instr(d.text,term.value)=0)\n"
    "ORDER BY updated DESC,id LIMIT 100";

template <class T>
using CacheResult = std::expected<T, std::string>;

// An open cache file. Owns its connection (closed when the handle is
// dropped) and keeps the file's path, so that it can delete a damaged file.
// One caller at a time.
class Cache {
 public:
  Cache(Cache&&) noexcept = default;
  Cache& operator=(Cache&&) noexcept = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // Whether the handle still holds its connection: false once a sync or a
  // search met a damaged file and deleted it. The next call on the handle
  // opens the file again, as open() does.
  bool is_open() const noexcept { return connection_.has_value(); }

 private:
  friend struct CacheAccess;
  Cache(std::filesystem::path path, Connection connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}

  std::filesystem::path path_;
  std::optional<Connection> connection_;
};

// Opens (creating when missing) the cache file at `path`, read-write with a
// busy time-out of 5000 ms, and sets up its schema. When that fails because
// the file is damaged or not a database, the file is deleted and the open is
// tried once more; a file that cannot be deleted gives the file system's
// text. Any other failure leaves the file alone.
CacheResult<Cache> open(const std::filesystem::path& path);

// The stored feed position; the initial one (empty generation, cursor 0)
// when none is stored. A stored text that is not a SearchCursor gives the
// JSON reader's message.
CacheResult<SearchCursor> checkpoint(Cache& cache);

// Applies one page in one transaction, together with its position. Without
// `reset` the page must continue the stored position (the same generation,
// a cursor not below the stored one), otherwise "研究搜索同步游标无效，请重试"
// and nothing changes; with `reset` the cache is emptied first.
CacheResult<void> sync(Cache& cache, const SearchDelta& delta);

// The items (parsed) of the documents whose text holds every term of
// `query` as an exact, case-sensitive substring, at most 100, newest
// `registered_at` first and ties by id. A query of more than 160 characters
// or 8 terms is "搜索词过长"; an empty query gives the newest items.
CacheResult<nlohmann::json> search(Cache& cache, std::string_view query);

// The full-text expression of the terms of at least 3 characters: each a
// quoted FTS5 string with its quotes doubled, joined by " AND "; empty when
// no term is that long. Exposed for the benchmark.
std::string match_expression(const std::vector<std::string>& terms);

}  // namespace research_search_cache
}  // namespace kestrova::core
