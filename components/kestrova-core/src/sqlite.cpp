#include <kestrova/core/sqlite.hpp>

#include <kestrova/base/text.hpp>

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace kestrova::core {
namespace {

StoreError library_error(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  return StoreError::sqlite(extended, text != nullptr ? text : sqlite3_errstr(code));
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

StoreError type_mismatch(int column, std::string_view expected, int found) {
  return StoreError::sqlite_layer("invalid column type at position " + std::to_string(column) +
                                  ": " + std::string(expected) + " expected, " +
                                  std::string(storage_class_name(found)) + " found");
}

bool is_blank_sql(std::string_view sql) {
  return sql.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(c >= '0' && c <= '9')) return false;
  }
  return !(name.front() >= '0' && name.front() <= '9');
}

}  // namespace

// ---- the statement cache ----

namespace detail {

// One kept statement: idle (reset, parameters NULL) unless `in_use`.
struct CachedStatement {
  sqlite3_stmt* statement = nullptr;
  bool in_use = false;
  std::uint64_t last_use = 0;
};

// The kept statements of one connection by their SQL text, at most
// Connection::kStatementCacheSize; the least recently used idle one makes
// room. Entries never move (the map's nodes are stable), so a Statement can
// point at its entry.
class StatementCache {
 public:
  ~StatementCache() {
    for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.statement);
  }

  // The idle kept statement of `sql`, marked in use; null when there is none.
  CachedStatement* take(std::string_view sql) {
    const auto found = entries_.find(sql);
    if (found == entries_.end() || found->second.in_use) return nullptr;
    found->second.in_use = true;
    found->second.last_use = ++clock_;
    return &found->second;
  }

  // Keeps `statement`, just prepared from `sql`, marked in use; null when
  // the text is kept already (by a statement in use) or every entry is in use.
  CachedStatement* keep(std::string_view sql, sqlite3_stmt* statement) {
    if (entries_.find(sql) != entries_.end()) return nullptr;
    if (entries_.size() >= Connection::kStatementCacheSize && !evict_one()) return nullptr;
    auto [at, inserted] = entries_.try_emplace(std::string(sql));
    at->second = CachedStatement{statement, true, ++clock_};
    return &at->second;
  }

 private:
  bool evict_one() {
    auto oldest = entries_.end();
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
      if (!at->second.in_use && (oldest == entries_.end() || at->second.last_use < oldest->second.last_use)) {
        oldest = at;
      }
    }
    if (oldest == entries_.end()) return false;
    sqlite3_finalize(oldest->second.statement);
    entries_.erase(oldest);
    return true;
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace detail

// ---- Row ----

StoreResult<int> Row::storage_class(int column) const {
  if (column < 0 || column >= columns_) {
    return std::unexpected(
        StoreError::sqlite_layer("invalid column position " + std::to_string(column)));
  }
  return sqlite3_column_type(statement_, column);
}

StoreResult<std::string_view> Row::unchecked_text_view(int column) const {
  auto type = storage_class(column);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != SQLITE_TEXT) return std::unexpected(type_mismatch(column, "TEXT", *type));
  const auto* bytes = utf8_texts_ ? static_cast<const char*>(sqlite3_column_blob(statement_, column))
                                  : reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return std::string_view(bytes != nullptr ? bytes : "",
                          static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

StoreResult<std::string_view> Row::text_view(int column) const {
  auto value = unchecked_text_view(column);
  if (value && !base::is_valid_utf8(*value)) {
    return std::unexpected(
        StoreError::sqlite_layer("invalid UTF-8 text at position " + std::to_string(column)));
  }
  return value;
}

StoreResult<std::optional<std::string_view>> Row::optional_text_view(int column) const {
  auto type = storage_class(column);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == SQLITE_NULL) return std::optional<std::string_view>();
  auto value = text_view(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string_view>(*value);
}

StoreResult<std::string> Row::text(int column) const {
  auto value = text_view(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::string(*value);
}

StoreResult<std::optional<std::string>> Row::optional_text(int column) const {
  auto type = storage_class(column);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == SQLITE_NULL) return std::optional<std::string>();
  return text(column);
}

StoreResult<std::int64_t> Row::integer(int column) const {
  auto type = storage_class(column);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != SQLITE_INTEGER) return std::unexpected(type_mismatch(column, "INTEGER", *type));
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

StoreResult<std::optional<std::int64_t>> Row::optional_integer(int column) const {
  auto type = storage_class(column);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == SQLITE_NULL) return std::optional<std::int64_t>();
  return integer(column);
}

StoreResult<bool> Row::flag(int column) const {
  auto value = integer(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

// The fast readers take the column's value once (one call into the library
// instead of one per property) and read its type, bytes and length from it.
// The value is the statement's own and is read only on this thread, which
// the connection's rules already require.
namespace {

sqlite3_value* column_value(sqlite3_stmt* statement, int column, int columns) {
  if (column < 0 || column >= columns) return nullptr;
  return sqlite3_column_value(statement, column);
}

// The bytes of a TEXT value; false for another type or when the library
// cannot give them. In a UTF-8 database the stored bytes are the text: they
// are taken as they are (as a blob's), where asking for the text would have
// the library copy every value that lies in a page, to end it with a zero.
bool text_of(sqlite3_value* value, bool utf8_texts, std::string_view& out) {
  if (sqlite3_value_type(value) != SQLITE_TEXT) return false;
  if (utf8_texts) {
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
    const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
    out = size == 0 ? std::string_view() : std::string_view(bytes, size);
    return size == 0 || bytes != nullptr;
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (bytes == nullptr) return false;  // out of memory (a zero-length text is "")
  out = std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)));
  return true;
}

}  // namespace

bool Row::view_unchecked_text(int column, std::string_view& out) const {
  sqlite3_value* value = column_value(statement_, column, columns_);
  return value != nullptr && text_of(value, utf8_texts_, out);
}

namespace {

// `text` into `out`. The loads fill new records, whose texts are empty: a
// text built at once and moved in costs a fraction of a general replace.
// (resize_and_overwrite would be quicker still, but this library's answers
// the room it made as the new length when it grows a short text.)
void store_text(std::string& out, std::string_view text) {
  if (out.empty()) {
    out = std::string(text);
  } else {
    out.assign(text);
  }
}

}  // namespace

bool Row::copy_text(int column, std::string& out) const {
  std::string_view text;
  if (!view_unchecked_text(column, text) || !base::is_valid_utf8(text)) return false;
  store_text(out, text);
  return true;
}

bool Row::copy_optional_text(int column, std::optional<std::string>& out) const {
  sqlite3_value* value = column_value(statement_, column, columns_);
  if (value == nullptr) return false;
  if (sqlite3_value_type(value) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (!text_of(value, utf8_texts_, text) || !base::is_valid_utf8(text)) return false;
  if (out) {
    store_text(*out, text);
  } else {
    out.emplace(text);
  }
  return true;
}

bool Row::copy_integer(int column, std::int64_t& out) const {
  sqlite3_value* value = column_value(statement_, column, columns_);
  if (value == nullptr || sqlite3_value_type(value) != SQLITE_INTEGER) return false;
  out = sqlite3_value_int64(value);
  return true;
}

bool Row::copy_optional_integer(int column, std::optional<std::int64_t>& out) const {
  sqlite3_value* value = column_value(statement_, column, columns_);
  if (value == nullptr) return false;
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      out.reset();
      return true;
    case SQLITE_INTEGER:
      out = sqlite3_value_int64(value);
      return true;
    default:
      return false;
  }
}

StoreError column_conversion_error(int column, std::string_view error) {
  return StoreError::sqlite_layer("conversion failed at position " + std::to_string(column) +
                                  " (TEXT): " + std::string(error));
}

// ---- Statement ----

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (slot_ != nullptr) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    slot_->in_use = false;
  } else {
    sqlite3_finalize(statement_);
  }
  statement_ = nullptr;
  slot_ = nullptr;
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      utf8_texts_(other.utf8_texts_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
    utf8_texts_ = other.utf8_texts_;
  }
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(statement_); }

Row Statement::row() const { return Row(statement_, sqlite3_column_count(statement_), utf8_texts_); }

namespace {

// Binds `values` by position to `statement`, texts with `keep_text` (copied,
// or left where they are).
StoreResult<void> bind_all(sqlite3* db, sqlite3_stmt* statement, std::span<const SqlValue> values,
                           sqlite3_destructor_type keep_text) {
  const int declared = sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(declared) != values.size()) {
    return std::unexpected(StoreError::sqlite_layer(
        "wrong number of parameters: the statement declares " + std::to_string(declared) + ", " +
        std::to_string(values.size()) + " given"));
  }
  for (int index = 1; index <= declared; ++index) {
    const auto& value = values[static_cast<std::size_t>(index - 1)].value();
    int code = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      code = sqlite3_bind_int64(statement, index, *number);
    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
      code = sqlite3_bind_text64(statement, index, text->data(), text->size(), keep_text, SQLITE_UTF8);
    } else {
      code = sqlite3_bind_null(statement, index);
    }
    if (code != SQLITE_OK) return std::unexpected(library_error(db, code));
  }
  return {};
}

}  // namespace

StoreResult<void> Statement::bind(std::span<const SqlValue> values) {
  return bind_all(db_, statement_, values, SQLITE_TRANSIENT);
}

StoreResult<bool> Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(library_error(db_, code));
}

StoreResult<void> Statement::run() {
  for (;;) {
    auto has_row = step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

// ---- Connection ----

StoreResult<Connection> Connection::open(const std::filesystem::path& path) {
  return open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                        SQLITE_OPEN_NOMUTEX);
}

StoreResult<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    StoreError error = library_error(db, code);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() {
  drop_cache();
  sqlite3_close_v2(db_);
}

void Connection::drop_cache() noexcept { cache_.reset(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      encoding_known_(std::exchange(other.encoding_known_, false)),
      utf8_texts_(std::exchange(other.utf8_texts_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    drop_cache();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    encoding_known_ = std::exchange(other.encoding_known_, false);
    utf8_texts_ = std::exchange(other.utf8_texts_, false);
  }
  return *this;
}

StoreResult<void> Connection::execute_batch(std::string_view sql) {
  while (!is_blank_sql(sql)) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int code =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (code != SQLITE_OK) return std::unexpected(library_error(db_, code));
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (raw == nullptr) continue;  // a comment or a lone ";"
    Statement statement(db_, raw);
    if (auto ran = statement.run(); !ran) return ran;
  }
  return {};
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<detail::StatementCache>();
  if (auto* kept = cache_->take(sql)) return Statement(db_, kept->statement, kept, utf8_texts());
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int code = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  if (code != SQLITE_OK) return std::unexpected(library_error(db_, code));
  if (raw == nullptr) return std::unexpected(StoreError::sqlite_layer("empty statement"));
  Statement statement(db_, raw, nullptr, utf8_texts());
  if (!is_blank_sql(sql.substr(static_cast<std::size_t>(tail - sql.data())))) {
    return std::unexpected(StoreError::sqlite_layer("more than one statement in a single statement"));
  }
  statement.slot_ = cache_->keep(sql, raw);
  return statement;
}

// The encoding is fixed when the database's first page is written; until
// then it may still be set, and texts are asked for as texts.
bool Connection::utf8_texts() {
  if (encoding_known_) return utf8_texts_;
  const auto answer = [this](const char* sql) {
    std::string value;
    sqlite3_stmt* pragma = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &pragma, nullptr) == SQLITE_OK && sqlite3_step(pragma) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(pragma, 0));
      if (text != nullptr) value = text;
    }
    sqlite3_finalize(pragma);
    return value;
  };
  const std::string pages = answer("PRAGMA page_count");
  if (pages.empty() || pages == "0") return false;
  const std::string encoding = answer("PRAGMA encoding");
  if (encoding.empty()) return false;
  encoding_known_ = true;
  utf8_texts_ = encoding == "UTF-8";
  return utf8_texts_;
}

StoreResult<Statement> Connection::prepare_bound(std::string_view sql,
                                                 std::span<const SqlValue> values) {
  // Every caller runs the statement and lets it go while `values` live:
  // their texts need not be copied.
  auto statement = prepare(sql);
  if (!statement) return statement;
  if (auto bound = bind_all(db_, statement->statement_, values, SQLITE_STATIC); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return statement;
}

StoreResult<std::int64_t> Connection::execute_values(std::string_view sql,
                                                     std::span<const SqlValue> values) {
  auto statement = prepare_bound(sql, values);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto ran = statement->run(); !ran) return std::unexpected(std::move(ran.error()));
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

StoreResult<std::int64_t> Connection::query_integer(std::string_view sql) {
  return query_row(sql, [](const Row& row) { return row.integer(0); });
}

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---- Transaction ----

namespace {

// Runs one statement without parameters, kept by the connection between
// uses: BEGIN and COMMIT of every transaction.
StoreResult<void> run_kept(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

// Ends whatever transaction is still open on `connection`; used where the
// first error has already been decided, so a failure here is dropped.
void roll_back_if_open(Connection& connection) {
  if (!connection.is_autocommit()) (void)run_kept(connection, "ROLLBACK");
}

}  // namespace

StoreResult<Transaction> Transaction::begin(Connection& connection) {
  if (auto begun = run_kept(connection, "BEGIN DEFERRED"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) roll_back_if_open(*connection_);
}

StoreResult<void> Transaction::commit() {
  Connection& connection = *std::exchange(connection_, nullptr);
  auto committed = run_kept(connection, "COMMIT");
  if (!committed) roll_back_if_open(connection);
  return committed;
}

// ---- Savepoint ----

StoreResult<Savepoint> Savepoint::begin(Connection& connection, std::string_view name) {
  if (!is_identifier(name)) {
    return std::unexpected(StoreError::sqlite_layer("invalid savepoint name"));
  }
  const bool outermost = connection.is_autocommit();
  if (auto begun = connection.execute_batch("SAVEPOINT " + std::string(name)); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Savepoint(connection, std::string(name), outermost);
}

Savepoint::~Savepoint() {
  if (connection_ != nullptr) (void)rollback();
}

StoreResult<void> Savepoint::release() {
  Connection& connection = *connection_;
  auto released = connection.execute_batch("RELEASE " + name_);
  if (!released) {
    // The savepoint is still open: undo its work, and when it was the
    // outermost one, do not leave the connection inside its transaction.
    (void)rollback();
    return released;
  }
  connection_ = nullptr;
  return {};
}

StoreResult<void> Savepoint::rollback() {
  if (connection_ == nullptr) return {};
  Connection& connection = *std::exchange(connection_, nullptr);
  auto undone = connection.execute_batch("ROLLBACK TO " + name_ + "; RELEASE " + name_);
  if (outermost_) roll_back_if_open(connection);
  return undone;
}

}  // namespace kestrova::core
