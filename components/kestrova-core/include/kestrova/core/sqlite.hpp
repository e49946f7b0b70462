#pragma once

// A thin RAII layer over the SQLite C API: the connection, prepared statements
// bound by position, typed column readers, row collection, transactions and
// savepoints. Every failure comes back as StoreError::Sqlite.
//
// Nothing here is synchronised. A Connection and everything made from it must
// be used by one thread at a time (the store's connection is opened without
// SQLite's own mutex); Statements, Transactions and Savepoints must not
// outlive the Connection they were made on.

#include <kestrova/core/store_error.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrova::core {

namespace detail {
struct CachedStatement;
class StatementCache;
}  // namespace detail

// One parameter value, bound by position: a text as UTF-8 text, an integer
// (or a flag, as 0 or 1) as a signed 64-bit integer, an absent optional value
// as NULL. Statement::bind copies a text into SQLite; the connection's own
// execute and query calls bind it in place, as their values outlive the
// statement's use.
class SqlValue {
 public:
  SqlValue(std::nullopt_t) noexcept {}
  SqlValue(std::nullptr_t) noexcept {}
  SqlValue(std::string_view text) noexcept : value_(text) {}
  SqlValue(const std::string& text) noexcept : value_(std::string_view(text)) {}
  SqlValue(const char* text) noexcept : value_(std::string_view(text)) {}
  template <std::integral I>
  SqlValue(I number) noexcept : value_(static_cast<std::int64_t>(number)) {}
  template <class T>
  SqlValue(const std::optional<T>& value) noexcept : SqlValue(std::nullopt) {
    if (value) *this = SqlValue(*value);
  }

  const std::variant<std::monostate, std::int64_t, std::string_view>& value() const noexcept {
    return value_;
  }

 private:
  std::variant<std::monostate, std::int64_t, std::string_view> value_;
};

// The current row of a stepped statement; valid until the statement is
// stepped again, reset or destroyed. Columns are named by their position in
// the select list, 0 first. A reader fails on a position beyond the select
// list and on a value it does not accept.
class Row {
 public:
  // TEXT holding valid UTF-8; NULL, INTEGER, REAL and BLOB fail.
  StoreResult<std::string> text(int column) const;
  // NULL gives nullopt, otherwise as text().
  StoreResult<std::optional<std::string>> optional_text(int column) const;
  // INTEGER; NULL, REAL, TEXT and BLOB fail.
  StoreResult<std::int64_t> integer(int column) const;
  // NULL gives nullopt, otherwise as integer().
  StoreResult<std::optional<std::int64_t>> optional_integer(int column) const;
  // INTEGER read as true unless it is 0; other storage classes fail.
  StoreResult<bool> flag(int column) const;
  // A column that holds JSON, read as text; the owner of the query parses it
  // and reports a parse failure with column_conversion_error().
  StoreResult<std::string> json_text(int column) const { return text(column); }
  // As text(), without the copy: the view lives until the row moves on.
  StoreResult<std::string_view> text_view(int column) const;
  // NULL gives nullopt, otherwise as text_view().
  StoreResult<std::optional<std::string_view>> optional_text_view(int column) const;
  // The bytes of a TEXT column as they are stored, not checked for UTF-8:
  // for a reader that checks them itself (the JSON reader does). A caller
  // reporting a failure of that reader asks text_view() which error it was.
  StoreResult<std::string_view> unchecked_text_view(int column) const;

  int column_count() const { return columns_; }

  // The same readers for a caller that fills a record in place: each stores
  // the value in `out` and answers true, or answers false (leaving `out` as
  // it may be) exactly where the reader above fails, which the caller then
  // asks for the error. They look at the value once, without a result to
  // build, for the loads that read thousands of rows.
  bool copy_text(int column, std::string& out) const;
  bool copy_optional_text(int column, std::optional<std::string>& out) const;
  bool copy_integer(int column, std::int64_t& out) const;
  bool copy_optional_integer(int column, std::optional<std::int64_t>& out) const;
  // As unchecked_text_view().
  bool view_unchecked_text(int column, std::string_view& out) const;

 private:
  friend class Statement;
  Row(sqlite3_stmt* statement, int columns, bool utf8_texts)
      : statement_(statement), columns_(columns), utf8_texts_(utf8_texts) {}
  StoreResult<int> storage_class(int column) const;

  sqlite3_stmt* statement_;
  int columns_;  // of the select list, asked once per row
  bool utf8_texts_;  // the database keeps its texts as UTF-8 (see Connection::utf8_texts_)
};

// The failure of a row mapping that read column `column` as text and could not
// convert it (a JSON column whose text does not parse): `error` is the
// converter's own text.
StoreError column_conversion_error(int column, std::string_view error);

// One prepared statement. Owns it and finalizes it on destruction; a
// statement taken from its connection's cache goes back to it instead, reset
// and with every parameter NULL.
class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds `values` by position, ?1 first. Their number must equal the number
  // of parameters the statement declares; otherwise nothing is bound and the
  // error names both numbers.
  StoreResult<void> bind(std::span<const SqlValue> values);
  // Steps once: true when a row is available through row(), false when the
  // statement has run to completion.
  StoreResult<bool> step();
  // Steps to completion, discarding any rows.
  StoreResult<void> run();
  // Makes the statement ready to be bound and stepped again: rewinds it and
  // sets every parameter back to NULL. The error of an earlier step has
  // already been answered by step(), so nothing is answered here.
  void reset();
  Row row() const;
  int parameter_count() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* statement, detail::CachedStatement* slot = nullptr,
            bool utf8_texts = false)
      : db_(db), statement_(statement), slot_(slot), utf8_texts_(utf8_texts) {}
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  detail::CachedStatement* slot_ = nullptr;  // the cache entry it came from, if any
  bool utf8_texts_ = false;                  // handed to its rows
};

// What a row mapping returns: a function from const Row& to StoreResult<T>.
template <class Map>
using MappedValue = typename std::invoke_result_t<Map&, const Row&>::value_type;

// One connection to a database file. Owns the handle and closes it on
// destruction.
class Connection {
 public:
  // Opens `path` with the store's flags: read-write, created when missing,
  // URI file names allowed, and no per-connection mutex.
  static StoreResult<Connection> open(const std::filesystem::path& path);
  // Opens `path` with the given SQLITE_OPEN_* flags.
  static StoreResult<Connection> open(const std::filesystem::path& path, int flags);

  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of `sql` in order, each to completion, discarding
  // rows; stops at the first failure.
  StoreResult<void> execute_batch(std::string_view sql);

  // Prepares exactly one statement; an empty text or a second statement
  // after the first is refused. The connection keeps the statements of the
  // last kStatementCacheSize texts it prepared: preparing the same text
  // again, while no other Statement of that text is alive, hands the kept
  // one back instead of compiling it anew.
  StoreResult<Statement> prepare(std::string_view sql);
  static constexpr std::size_t kStatementCacheSize = 64;

  // Prepares one statement, binds `values`, runs it to completion and
  // answers the number of rows it changed.
  StoreResult<std::int64_t> execute_values(std::string_view sql, std::span<const SqlValue> values);

  template <class... P>
  StoreResult<std::int64_t> execute(std::string_view sql, const P&... params) {
    const std::array<SqlValue, sizeof...(P)> values{SqlValue(params)...};
    return execute_values(sql, values);
  }

  // Maps the first row with `map`; later rows are ignored. No row at all is
  // StoreError::no_rows().
  template <class Map, class... P>
  StoreResult<MappedValue<Map>> query_row(std::string_view sql, Map&& map, const P&... params) {
    const std::array<SqlValue, sizeof...(P)> values{SqlValue(params)...};
    auto statement = prepare_bound(sql, values);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return std::unexpected(StoreError::no_rows());
    return map(statement->row());
  }

  // As query_row, with no row giving nullopt.
  template <class Map, class... P>
  StoreResult<std::optional<MappedValue<Map>>> query_optional(std::string_view sql, Map&& map,
                                                              const P&... params) {
    auto value = query_row(sql, std::forward<Map>(map), params...);
    if (value) return std::optional<MappedValue<Map>>(std::move(*value));
    if (value.error().is_no_rows()) return std::optional<MappedValue<Map>>();
    return std::unexpected(std::move(value.error()));
  }

  // Maps every row in the order SQLite returns them. The first row that does
  // not map, or a failing step, fails the whole read: no partial list.
  template <class Map, class... P>
  StoreResult<std::vector<MappedValue<Map>>> query_all(std::string_view sql, Map&& map,
                                                       const P&... params) {
    const std::array<SqlValue, sizeof...(P)> values{SqlValue(params)...};
    auto statement = prepare_bound(sql, values);
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<MappedValue<Map>> rows;
    for (;;) {
      auto has_row = statement->step();
      if (!has_row) return std::unexpected(std::move(has_row.error()));
      if (!*has_row) return rows;
      auto value = map(statement->row());
      if (!value) return std::unexpected(std::move(value.error()));
      rows.push_back(std::move(*value));
    }
  }

  // As query_all, but each row is read in place into a new element at the
  // end of `rows` by `read` (a function of const Row& and T& answering
  // StoreResult<void>), so a large record is not moved from row to list.
  // On a failure `rows` holds the elements read so far, the failed one last:
  // the caller drops them.
  template <class T, class Read, class... P>
  StoreResult<void> query_into(std::string_view sql, std::vector<T>& rows, Read&& read,
                               const P&... params) {
    const std::array<SqlValue, sizeof...(P)> values{SqlValue(params)...};
    auto statement = prepare_bound(sql, values);
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
      auto has_row = statement->step();
      if (!has_row) return std::unexpected(std::move(has_row.error()));
      if (!*has_row) return {};
      if (auto done = read(statement->row(), rows.emplace_back()); !done) return done;
    }
  }

  // Column 0 of the first row of a statement that declares no parameters
  // (the schema version, the change revision).
  StoreResult<std::int64_t> query_integer(std::string_view sql);

  // Whether the connection is outside any transaction.
  bool is_autocommit() const;

  // The underlying handle, for the few C API calls this layer does not wrap
  // (the online backup).
  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db);
  StoreResult<Statement> prepare_bound(std::string_view sql, std::span<const SqlValue> values);
  void drop_cache() noexcept;
  bool utf8_texts();

  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::StatementCache> cache_;  // made at the first prepare
  // The database's text encoding, asked after a statement has been prepared
  // (the schema, and with it the encoding, is then read) until the database
  // has its first page: rows of a UTF-8 database hand their texts over as
  // the stored bytes, rows of another encoding have the library convert them.
  bool encoding_known_ = false;
  bool utf8_texts_ = false;
};

// A transaction begun with "BEGIN DEFERRED". commit() executes "COMMIT"; when
// the commit fails, or when the transaction is destroyed without a commit,
// "ROLLBACK" is executed if the connection is still inside a transaction (an
// error of that rollback is dropped), so the connection is always back in
// autocommit once the transaction has ended.
class Transaction {
 public:
  static StoreResult<Transaction> begin(Connection& connection);

  ~Transaction();
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Answers the commit's error after rolling back.
  StoreResult<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;  // null once ended
};

// A named savepoint: "SAVEPOINT <name>", then "RELEASE <name>" on success or
// "ROLLBACK TO <name>; RELEASE <name>" on failure or when destroyed without a
// release. It nests inside a transaction or another savepoint; outside any
// transaction it is the outermost unit of work, and when its release (which
// then commits) fails, the whole transaction is rolled back before the error
// is answered.
class Savepoint {
 public:
  // The name used by operations that need a savepoint but have none of their
  // own.
  static constexpr std::string_view kDefaultName = "store_work";

  // `name` must be an SQL identifier of letters, digits and "_" (the names
  // are the code's own, never outside input).
  static StoreResult<Savepoint> begin(Connection& connection,
                                      std::string_view name = kDefaultName);

  ~Savepoint();
  Savepoint(Savepoint&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)),
        name_(std::move(other.name_)),
        outermost_(other.outermost_) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  StoreResult<void> release();
  // Undoes the work since the savepoint began and ends it, answering the
  // error of the undoing batch when that fails (the savepoint is ended all
  // the same, and an outermost one leaves no transaction open).
  StoreResult<void> rollback();

 private:
  Savepoint(Connection& connection, std::string name, bool outermost)
      : connection_(&connection), name_(std::move(name)), outermost_(outermost) {}
  Connection* connection_;  // null once ended
  std::string name_;
  bool outermost_;
};

// Runs `work` (returning StoreResult<T>) inside a transaction: commits when it
// succeeds, rolls back and answers its error when it fails.
template <class Work>
std::invoke_result_t<Work&> in_transaction(Connection& connection, Work&& work) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto result = work();
  if (!result) return result;  // the transaction rolls back on destruction
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return result;
}

// As in_transaction, inside the savepoint `name`; when the work fails and
// undoing it fails too, the undoing's error is answered.
template <class Work>
std::invoke_result_t<Work&> in_savepoint(Connection& connection, std::string_view name,
                                         Work&& work) {
  auto savepoint = Savepoint::begin(connection, name);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  auto result = work();
  if (!result) {
    // A failing rollback is answered in place of the work's failure.
    if (auto undone = savepoint->rollback(); !undone) return std::unexpected(std::move(undone.error()));
    return result;
  }
  if (auto released = savepoint->release(); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return result;
}

}  // namespace kestrova::core
