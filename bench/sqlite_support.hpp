#pragma once

// What the benchmarks that measure against bare SQLite share.

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace kestrova::bench {

// Runs `sql` on `db`; throws with SQLite's message when it fails.
inline void sqlite_exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error("sqlite: " + text);
  }
}

}  // namespace kestrova::bench
