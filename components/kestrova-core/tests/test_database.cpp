#include "test_database.hpp"

#include <kestrova/core/migrations.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace kestrova::core::testing {
namespace {

// A blank is written only when a further visible character follows, so leading and trailing white
// space disappears: "  a \n b " becomes "a b".
std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool in_space = false;
  for (const char c : text) {
    // The cast matters for bytes above 127, as in UTF-8 text: passing a negative char to isspace
    // is undefined.
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += c;
  }
  return out;
}

// Works byte by byte and keeps the length, so an offset found in the result is also valid in the
// original text. Both searches below depend on that.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Every "CHECK" clause of a CREATE TABLE text, from the keyword to its
// closing parenthesis.
std::vector<std::string> check_clauses(std::string_view sql) {
  std::vector<std::string> clauses;
  const std::string up = upper(sql);
  for (std::size_t at = up.find("CHECK"); at != std::string::npos; at = up.find("CHECK", at + 5)) {
    // Rejects the keyword inside a longer name, such as "recheck" or "is_check". The other end is
    // covered by requiring a parenthesis as the next visible character, which rules out
    // "checked_at".
    const bool word_start = at == 0 || (std::isalnum(static_cast<unsigned char>(up[at - 1])) == 0 &&
                                        up[at - 1] != '_');
    std::size_t open = up.find_first_not_of(" \t\r\n", at + 5);
    if (!word_start || open == std::string::npos || up[open] != '(') continue;
    int depth = 0;
    bool quoted = false;
    std::size_t end = open;
    for (; end < sql.size(); ++end) {
      const char c = sql[end];
      // Parentheses inside a string literal must not count. A doubled quote flips the flag twice
      // and so leaves it unchanged. In CHECK (x IN ('a)','b')) the depth goes 1, 2, 1, 0 and the
      // scan stops at the last parenthesis.
      if (c == '\'') quoted = !quoted;
      if (quoted) continue;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) break;
    }
    // Cut from the original text, not the upper-case copy, so names and literals keep their case.
    clauses.push_back(collapse_spaces(sql.substr(at, end + 1 - at)));
  }
  return clauses;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Names cannot be bound as parameters; the quotes let a column be called by an SQL keyword such as
// "from".
std::string quoted_identifier(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::vector<std::string> texts(Connection& connection, std::string_view sql) {
  return ok(connection.query_all(sql, [](const Row& row) { return row.text(0); }));
}

struct IndexInfo {
  std::string name;
  bool unique;
  std::string origin;
};

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-core-XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer it is given, so pattern must be writable and
  // holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

Connection open_database(const std::filesystem::path& path) {
  auto connection = ok(Connection::open(path));
  // SQLite keeps this setting per connection, not in the file, so it has to be repeated for each
  // one opened.
  ok(connection.execute_batch("PRAGMA foreign_keys=ON;"));
  return connection;
}

Connection open_migrated(const std::filesystem::path& path) {
  auto connection = open_database(path);
  ok(migrate(connection));
  return connection;
}

void apply_steps(Connection& connection, int from, int to) {
  const auto steps = migration_steps();
  for (int step = from; step <= to; ++step) {
    // Steps are numbered from 1 but stored from 0: from 2 to 3 runs entries 1 and 2. The caller
    // must keep both ends within the list; a from greater than to runs nothing.
    ok(connection.execute_batch(steps[static_cast<std::size_t>(step - 1)]));
  }
}

std::int64_t query_int(Connection& connection, std::string_view sql) {
  return ok(connection.query_row(sql, [](const Row& row) { return row.integer(0); }));
}

std::string query_text(Connection& connection, std::string_view sql) {
  return ok(connection.query_row(sql, [](const Row& row) { return row.text(0); }));
}

// Table facts carry the table's name as a prefix, so the final sort keeps the lines apart by
// table, and the order in which the queries return them does not matter.
std::vector<std::string> schema_listing(Connection& connection) {
  std::vector<std::string> lines;
  const auto tables = texts(connection,
                            "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE "
                            "'sqlite_%' ORDER BY name");
  for (const auto& table : tables) {
    const std::string prefix = table + ": ";
    lines.push_back("table " + table);

    const auto columns = ok(connection.query_all(
        "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?1)",
        [](const Row& row) -> StoreResult<std::string> {
          auto cid = row.integer(0);
          auto name = row.text(1);
          auto type = row.text(2);
          auto not_null = row.flag(3);
          auto default_value = row.optional_text(4);
          auto pk = row.integer(5);
          // The outer test is for a failed read. A column without a default is a successful read
          // of an empty optional, which is why the default is dereferenced twice below.
          if (!cid || !name || !type || !not_null || !default_value || !pk) {
            return std::unexpected(StoreError::sqlite_layer("bad table_xinfo row"));
          }
          std::string line = std::to_string(*cid) + " " + *name + " " + *type;
          if (*not_null) line += " NOT NULL";
          if (*default_value) line += " DEFAULT " + **default_value;
          // pk is the column's place in the primary key counted from 1, and 0 outside it. A key
          // column may give "0 id TEXT NOT NULL pk=1".
          if (*pk != 0) line += " pk=" + std::to_string(*pk);
          return line;
        },
        table));
    for (const auto& column : columns) lines.push_back(prefix + column);

    const std::string table_sql =
        ok(connection.query_row("SELECT sql FROM sqlite_schema WHERE type='table' AND name=?1",
                                [](const Row& row) { return row.text(0); }, table));
    for (const auto& check : check_clauses(table_sql)) lines.push_back(prefix + check);

    const auto indexes = ok(connection.query_all(
        "SELECT name, \"unique\", origin FROM pragma_index_list(?1)",
        [](const Row& row) -> StoreResult<IndexInfo> {
          auto name = row.text(0);
          auto unique = row.flag(1);
          auto origin = row.text(2);
          if (!name || !unique || !origin) {
            return std::unexpected(StoreError::sqlite_layer("bad index_list row"));
          }
          return IndexInfo{*name, *unique, *origin};
        },
        table));
    for (const auto& index : indexes) {
      if (index.origin == "pk") continue;  // shown by the columns' pk positions
      // key=1 drops the extra columns, such as the rowid, that SQLite appends to an index. An
      // indexed expression has no name and gets a placeholder.
      const auto keys = ok(connection.query_all(
          "SELECT coalesce(name,'<expression>') || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END "
          "FROM pragma_index_xinfo(?1) WHERE key=1 ORDER BY seqno",
          [](const Row& row) { return row.text(0); }, index.name));
      const std::string columns_text = "(" + join(keys, ",") + ")";
      // The index behind a UNIQUE constraint has a generated name and no stored SQL, so it is
      // listed by its columns and must leave the loop before the SQL is read below.
      if (index.origin == "u") {
        lines.push_back(prefix + "unique " + columns_text);
        continue;
      }
      std::string line = "index " + index.name + (index.unique ? " UNIQUE " : " ") + columns_text;
      const std::string index_sql = collapse_spaces(
          ok(connection.query_row("SELECT sql FROM sqlite_schema WHERE type='index' AND name=?1",
                                  [](const Row& row) { return row.text(0); }, index.name)));
      // Collapsing first guarantees single blanks around the keyword. The match includes the
      // leading blank, so the condition can be appended directly after the column list.
      if (const auto where = upper(index_sql).find(" WHERE "); where != std::string::npos) {
        line += index_sql.substr(where);
      }
      lines.push_back(prefix + line);
    }

    struct KeyColumn {
      std::int64_t id;
      std::string parent, from, to, on_delete;
    };
    const auto keys = ok(connection.query_all(
        "SELECT id, \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?1) "
        "ORDER BY id, seq",
        [](const Row& row) -> StoreResult<KeyColumn> {
          auto id = row.integer(0);
          auto parent = row.text(1);
          auto from = row.text(2);
          auto to = row.optional_text(3);
          auto on_delete = row.text(4);
          if (!id || !parent || !from || !to || !on_delete) {
            return std::unexpected(StoreError::sqlite_layer("bad foreign_key_list row"));
          }
          // The parent column is NULL when REFERENCES names just the table; "?" stands in for it.
          return KeyColumn{*id, *parent, *from, to->value_or("?"), *on_delete};
        },
        table));
    // The inner loop does the advancing and always takes at least the row it starts on. Ids 0, 0,
    // 1 give two lines, the first with two columns.
    for (std::size_t i = 0; i < keys.size();) {
      std::vector<std::string> from, to;
      const std::size_t first = i;
      for (; i < keys.size() && keys[i].id == keys[first].id; ++i) {
        from.push_back(keys[i].from);
        to.push_back(keys[i].to);
      }
      std::string line = "fk (" + join(from, ",") + ") -> " + keys[first].parent + "(" +
                         join(to, ",") + ")";
      // NO ACTION is what SQLite reports when no action is declared, so it is left out of the
      // line.
      if (keys[first].on_delete != "NO ACTION") line += " ON DELETE " + keys[first].on_delete;
      lines.push_back(prefix + line);
    }
  }

  const auto triggers = ok(connection.query_all(
      "SELECT name, tbl_name, sql FROM sqlite_schema WHERE type='trigger' ORDER BY name",
      [](const Row& row) -> StoreResult<std::string> {
        auto name = row.text(0);
        auto table = row.text(1);
        auto sql = row.text(2);
        if (!name || !table || !sql) return std::unexpected(StoreError::sqlite_layer("bad trigger row"));
        return "trigger " + *name + " ON " + *table + ": " + collapse_spaces(*sql);
      }));
  lines.insert(lines.end(), triggers.begin(), triggers.end());
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> parse_listing(std::string_view blocks) {
  std::vector<std::string> lines;
  std::string table;
  std::istringstream in{std::string(blocks)};
  for (std::string line; std::getline(in, line);) {
    if (collapse_spaces(line).empty()) continue;
    // Tested on the raw line, so an indented line that happens to begin with "table " still counts
    // as a detail of the current table.
    if (line.starts_with("table ")) {
      table = collapse_spaces(line.substr(6));
      lines.push_back("table " + table);
    } else if (line.starts_with("trigger ")) {
      // Leaves the current table unchanged: a trigger takes one line and carries its own table
      // name.
      lines.push_back(collapse_spaces(line));
    } else {
      lines.push_back(table + ": " + collapse_spaces(line));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> table_columns(Connection& connection, std::string_view table) {
  return ok(connection.query_all("SELECT name FROM pragma_table_xinfo(?1) ORDER BY cid",
                                 [](const Row& row) { return row.text(0); }, table));
}

std::vector<std::string> table_rows(Connection& connection, std::string_view table,
                                    const std::vector<std::string>& columns) {
  std::vector<std::string> quoted;
  // quote() writes a value as an SQL literal, so NULL becomes the word NULL and does not turn the
  // whole concatenation into NULL. The row 1, NULL, 'a' reads 1|NULL|'a'. At least one column is
  // needed to form a valid SELECT.
  for (const auto& column : columns) quoted.push_back("quote(" + quoted_identifier(column) + ")");
  auto values =
      texts(connection, "SELECT " + join(quoted, "||'|'||") + " FROM " + quoted_identifier(table));
  std::sort(values.begin(), values.end());
  return values;
}

std::map<std::string, std::vector<std::string>> all_rows(Connection& connection) {
  std::map<std::string, std::vector<std::string>> rows;
  // A text index is read through the tables that hold it: its own table
  // answers cursor values in a hidden column.
  const auto tables = texts(connection,
                            "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE "
                            "'sqlite_%' AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name");
  for (const auto& table : tables) {
    // A table without rows still gets an entry, so a table that exists in just one of two
    // databases shows up in a comparison.
    rows[table] = table_rows(connection, table, table_columns(connection, table));
  }
  return rows;
}

std::string listing_difference(const std::vector<std::string>& expected,
                               const std::vector<std::string>& actual) {
  std::vector<std::string> missing, unexpected;
  // set_difference needs both lists sorted, as the listing functions return them. It also counts
  // repeats: a line twice in expected and once in actual is reported missing once.
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                      std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      std::back_inserter(unexpected));
  std::string out;
  for (const auto& line : missing) out += "missing:    " + line + "\n";
  for (const auto& line : unexpected) out += "unexpected: " + line + "\n";
  return out;
}

}  // namespace kestrova::core::testing
