#include <kestrova/core/research_search_cache.hpp>

#include <kestrova/base/json.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/core/search_terms.hpp>

#include <sqlite3.h>

#include <array>
#include <limits>
#include <system_error>
#include <utility>

namespace kestrova::core::research_search_cache {

// The handle's insides, for the operations of this file.
struct CacheAccess {
  static Cache make(std::filesystem::path path, Connection connection) {
    return Cache(std::move(path), std::move(connection));
  }
  static std::optional<Connection>& connection(Cache& cache) { return cache.connection_; }
};

namespace {

constexpr int kCacheBusyTimeoutMs = 5000;

constexpr std::string_view kCacheTables =
    "CREATE TABLE IF NOT EXISTS documents (\n"
    "id TEXT PRIMARY KEY, item TEXT NOT NULL, text TEXT NOT NULL, updated INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS checkpoint (id INTEGER PRIMARY KEY CHECK(id=1), value TEXT);";

constexpr std::string_view kCacheIndex =
    "CREATE VIRTUAL TABLE search_text USING "
    "fts5(text,content='documents',content_rowid='rowid',tokenize='trigram');"
    "INSERT INTO search_text(search_text) VALUES ('rebuild');"
    "CREATE TRIGGER search_insert AFTER INSERT ON documents BEGIN\n"
    "INSERT INTO search_text(rowid,text) VALUES (new.rowid,new.text); END;"
    "CREATE TRIGGER search_delete AFTER DELETE ON documents BEGIN\n"
    "INSERT INTO search_text(search_text,rowid,text) VALUES ('delete',old.rowid,old.text); END;";

// Whether SQLite found the file damaged or not a database at all: the
// failures after which the cache is thrown away.
bool cache_is_damaged(const StoreError& error) {
  const int primary = error.sqlite_code() & 0xff;
  return error.kind() == StoreError::Kind::Sqlite && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

// Deletes the cache file and a rollback journal left beside it (which
// SQLite would otherwise play back into the new file). A missing file is
// no failure.
CacheResult<void> cache_remove_files(const std::filesystem::path& path) {
  for (const auto& file : {path, std::filesystem::path(path.native() + "-journal")}) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) return std::unexpected(error.message());
  }
  return {};
}

// Opening steps 1 to 3: the connection with its busy time-out, the tables,
// and the index with its triggers when the file has none yet.
StoreResult<Connection> cache_open_once(const std::filesystem::path& path) {
  auto connection = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!connection) return connection;
  sqlite3_busy_timeout(connection->handle(), kCacheBusyTimeoutMs);
  if (auto created = connection->execute_batch(kCacheTables); !created) {
    return std::unexpected(std::move(created.error()));
  }
  auto indexed =
      connection->query_integer("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='search_text')");
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  if (*indexed == 0) {
    if (auto created = connection->execute_batch(kCacheIndex); !created) {
      return std::unexpected(std::move(created.error()));
    }
  }
  return connection;
}

// The connection of an open handle; a handle that let go of a damaged file
// opens the file again first.
CacheResult<Connection*> cache_connection(Cache& cache) {
  if (!CacheAccess::connection(cache)) {
    auto reopened = open(cache.path());
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    cache = std::move(*reopened);
  }
  return &*CacheAccess::connection(cache);
}

// The text of a database failure during checkpoint, sync or search. A file
// found damaged is closed and deleted first, so that the next open starts an
// empty cache instead of failing on the same pages for ever.
std::string cache_failure(Cache& cache, const StoreError& error) {
  if (cache_is_damaged(error)) {
    CacheAccess::connection(cache).reset();
    (void)cache_remove_files(cache.path());
  }
  return error.text();
}

// The stored position on `connection`, or the initial one; a stored text
// that is no SearchCursor is StoreError::Json with the reader's message.
StoreResult<SearchCursor> cache_read_checkpoint(Connection& connection) {
  auto value = connection.query_optional(
      "SELECT value FROM checkpoint WHERE id=1", [](const Row& row) { return row.optional_text(0); });
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return SearchCursor{};
  // A NULL value is no cursor either: the reader says so for "null".
  const std::string text = value->value().value_or("null");
  auto cursor = base::json::read<SearchCursor>(text);
  if (!cursor) return std::unexpected(StoreError::json(cursor.error().text()));
  return std::move(*cursor);
}

// The sort key of an item: its `registered_at` when that is an integer in the
// signed 64-bit range, otherwise 0.
std::int64_t cache_updated(const nlohmann::json& item) {
  if (!item.is_object()) return 0;
  const auto found = item.find("registered_at");
  if (found == item.end()) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

template <std::size_t N>
StoreResult<void> cache_run(Statement& statement, const std::array<SqlValue, N>& values) {
  statement.reset();
  if (auto bound = statement.bind(values); !bound) return bound;
  return statement.run();
}

// Sync steps 4 to 6, inside the caller's transaction.
StoreResult<void> cache_apply(Connection& connection, const SearchDelta& delta) {
  if (delta.reset) {
    if (auto emptied = connection.execute_batch("DELETE FROM documents"); !emptied) return emptied;
  }
  auto remove = connection.prepare("DELETE FROM documents WHERE id=?");
  if (!remove) return std::unexpected(std::move(remove.error()));
  auto insert = connection.prepare("INSERT INTO documents VALUES (?,?,?,?)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  for (const SearchDocument& document : delta.documents) {
    if (auto removed = cache_run(*remove, std::array<SqlValue, 1>{document.id}); !removed) return removed;
    if (!document.item || document.item->is_null()) continue;
    const std::string item = base::json::to_string(*document.item);
    const std::array<SqlValue, 4> row{document.id, item, document.text, cache_updated(*document.item)};
    if (auto inserted = cache_run(*insert, row); !inserted) return inserted;
  }
  const std::string position = base::json::to_string(SearchCursor{delta.generation, delta.cursor});
  auto stored = connection.execute("INSERT OR REPLACE INTO checkpoint VALUES (1,?)", position);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

}  // namespace

CacheResult<Cache> open(const std::filesystem::path& path) {
  auto first = cache_open_once(path);
  if (first) return CacheAccess::make(path, std::move(*first));
  if (!cache_is_damaged(first.error())) return std::unexpected(first.error().text());
  // The failed connection is closed by now (it went with `first`'s value).
  if (auto removed = cache_remove_files(path); !removed) return std::unexpected(std::move(removed.error()));
  auto second = cache_open_once(path);
  if (!second) return std::unexpected(second.error().text());
  return CacheAccess::make(path, std::move(*second));
}

CacheResult<SearchCursor> checkpoint(Cache& cache) {
  auto connection = cache_connection(cache);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto position = cache_read_checkpoint(**connection);
  if (!position) return std::unexpected(cache_failure(cache, position.error()));
  return std::move(*position);
}

CacheResult<void> sync(Cache& cache, const SearchDelta& delta) {
  auto position = checkpoint(cache);
  if (!position) return std::unexpected(std::move(position.error()));
  const bool continues = delta.generation == position->generation && delta.cursor >= position->cursor;
  if (!delta.reset && !continues) return std::unexpected(std::string(kInvalidCursorMessage));
  auto connection = cache_connection(cache);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto applied = in_transaction(**connection, [&] { return cache_apply(**connection, delta); });
  if (!applied) return std::unexpected(cache_failure(cache, applied.error()));
  return {};
}

std::string match_expression(const std::vector<std::string>& terms) {
  std::string expression;
  for (const std::string& whole : terms) {
    // The exact test reads each term out of its JSON array, which ends the
    // term at a NUL (U+0000); the index's query parser takes no NUL inside a
    // quoted string either. Both look at what comes before it.
    const std::string_view term = std::string_view(whole).substr(0, whole.find('\0'));
    // Shorter terms have no trigram; the exact test alone checks them.
    if (base::count_scalars(term) < 3) continue;
    if (!expression.empty()) expression += " AND ";
    expression += '"';
    for (const char c : term) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
  }
  return expression;
}

CacheResult<nlohmann::json> search(Cache& cache, std::string_view query) {
  const std::vector<std::string> terms = search_terms(query);
  if (base::count_scalars(query) > kMaxQueryChars || terms.size() > kMaxQueryTerms) {
    return std::unexpected(std::string(kQueryTooLongMessage));
  }
  auto connection = cache_connection(cache);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const std::string expression = match_expression(terms);
  const std::string all_terms = base::json::to_string(terms);
  auto items = (*connection)->query_all(
      kQuery, [](const Row& row) { return row.text(0); }, expression, expression, all_terms);
  if (!items) return std::unexpected(cache_failure(cache, items.error()));
  nlohmann::json found = nlohmann::json::array();
  for (const std::string& text : *items) {
    auto item = base::json::read<nlohmann::json>(text);
    if (!item) return std::unexpected(item.error().text());
    found.push_back(std::move(*item));
  }
  return found;
}

}  // namespace kestrova::core::research_search_cache
