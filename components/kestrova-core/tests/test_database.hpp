#pragma once

// What the store tests share: a temporary folder, connections set up like the
// store's, and a normalised listing of a database's schema and rows.

#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The value of a store result; a failure throws, which fails the test with
// the error's display text.
template <class T>
T ok(StoreResult<T> result) {
  if (!result) throw std::runtime_error("store error: " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A connection with the store's flags and foreign keys on.
Connection open_database(const std::filesystem::path& path);
// open_database, then the migration to the current version.
Connection open_migrated(const std::filesystem::path& path);

// Applies migration steps from..to (1-based, inclusive) as plain batches.
void apply_steps(Connection& connection, int from, int to);

// `text` written `times` times in a row.
inline std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::int64_t query_int(Connection& connection, std::string_view sql);
std::string query_text(Connection& connection, std::string_view sql);

// The schema as sorted lines: for every table its columns (position, name,
// type, NOT NULL, default, primary-key position), CHECK clauses, UNIQUE
// constraints, named indexes (columns, UNIQUE, partial WHERE) and foreign
// keys; for every trigger its table and SQL. White space runs are collapsed.
std::vector<std::string> schema_listing(Connection& connection);

// The listing written in blocks: a line "table <name>" or "trigger <name> ..."
// starts a block, indented lines belong to the table above. Answers the same
// sorted lines schema_listing gives.
std::vector<std::string> parse_listing(std::string_view blocks);

// The names of a table's columns in order.
std::vector<std::string> table_columns(Connection& connection, std::string_view table);

// The rows of `table` restricted to `columns`, each as its quoted values
// joined by "|", sorted.
std::vector<std::string> table_rows(Connection& connection, std::string_view table,
                                    const std::vector<std::string>& columns);

// Every row of every table (all its columns), by table.
std::map<std::string, std::vector<std::string>> all_rows(Connection& connection);

// The lines of `expected` missing from `actual`, then those of `actual` not
// in `expected`, for a readable failure ("" when both are equal).
std::string listing_difference(const std::vector<std::string>& expected,
                               const std::vector<std::string>& actual);

}  // namespace kestrova::core::testing
