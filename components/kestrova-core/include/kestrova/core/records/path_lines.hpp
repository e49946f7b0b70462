#pragma once

// Paths as the lines git reads from its standard input with
// `hash-object --stdin-paths`: one path per line, between double quotes, with
// its backslashes and double quotes escaped by a backslash and every other
// byte as it is (UTF-8, tab and carriage return included).
//
// A line feed cannot stand inside one line, and git cuts a path at U+0000;
// a path holding either is refused, since git would otherwise read another
// path than the one given. The error names the path in JSON quoting.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::core {

// `path` as one line: a double quote, the escaped path, a double quote and a
// line feed.
std::expected<std::string, std::string> quote_path_line(std::string_view path);

// The lines of `paths` in their order, joined with nothing between them; the
// empty text for no paths. Neither sorts, folds repeats nor checks anything
// but the line feed and U+0000.
std::expected<std::string, std::string> serialize_path_list(std::span<const std::string_view> paths);

}  // namespace kestrova::core
