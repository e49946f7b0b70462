#pragma once

// Reading of dotenv files ("KEY=value" lines, as ".env" and "server.env" hold
// them) into their assignments, in file order.
//
// The format, entry by entry:
// - A line that is empty after leading blanks (spaces, tabs), or whose first
//   non-blank character is "#", holds no entry.
// - An entry is an optional "export" and blanks, a key, optional blanks, "=",
//   optional blanks and a value. A key starts with an ASCII letter or "_" and
//   goes on with ASCII letters, digits, "_" or ".".
// - A value is a run of parts: plain characters; a part in single quotes,
//   taken literally; a part in double quotes, in which a backslash escapes the
//   next character; a backslash outside quotes, which escapes the next
//   character. The escapes are \\ \' \" \$ \n (a line feed) and a backslash
//   before a blank (the blank); any other is malformed.
// - A blank or tab outside quotes ends the value; after it only blanks, tabs
//   and a "#" comment may follow ("A=b c" is malformed). A "#" directly after
//   a character of the value belongs to it ("A=b#c" is "b#c"), as does a "#"
//   directly after "=" ("A=#c" is "#c"); after "=" and a blank it starts a
//   comment ("A= #c" is empty).
// - Outside single quotes, "$NAME" and "${NAME}" (NAME: an ASCII letter or
//   "_", then letters, digits or "_") are replaced by the process environment's
//   NAME when it is set, else by the last earlier assignment of NAME in the
//   same file, else by nothing. A "$" followed by neither a name nor "{" stays
//   "$"; "${" without a valid name and "}" is malformed.
// - A quoted part may span lines; its line feeds belong to the value. An
//   unterminated quote is malformed. A carriage return directly before a line
//   feed outside quotes ends the line with it.
//
// The reader hands over every assignment, repeats included: what a repeated
// key means is the caller's rule. The process environment is only read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::base::dotenv {

// The variables of the process environment that "$NAME" reads (the map of
// platform::Environment::variables()).
using Variables = std::map<std::string, std::string, std::less<>>;

struct Assignment {
  std::string key;
  std::string value;  // after unquoting, escapes and substitution
  std::size_t line = 0;  // 1-based line of the key
  bool operator==(const Assignment&) const = default;
};

enum class Failure {
  unreadable,  // the file cannot be opened or read
  malformed,   // an entry breaks the format
};

struct Error {
  Failure failure = Failure::malformed;
  std::size_t line = 0;  // 1-based line where the bad entry starts; 0 when unreadable
  // The assignments before the bad entry, so a caller whose own rule (a
  // repeat) would have stopped earlier can tell which came first.
  std::vector<Assignment> preceding = {};
};

using Result = std::expected<std::vector<Assignment>, Error>;

// The assignments of `text`.
Result read_text(std::string_view text, const Variables& environment);

// The assignments of the file at `path`; Failure::unreadable when it cannot
// be opened or read (a missing file, a folder).
Result read_file(const std::filesystem::path& path, const Variables& environment);

}  // namespace kestrova::base::dotenv
