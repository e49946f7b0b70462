#pragma once

// The engine configuration as a TOML document: toml++ reads it, and this
// module writes it back in the one layout the configuration file always has.
//
// The layout: first the top-level keys whose values are not tables, one
// "key = value" line each; then every table depth first, introduced by its
// "[a.b]" header (none for a table that holds only further tables; an empty
// table keeps its header), and every non-empty array of tables as one
// "[[a.b]]" section per element. One empty line separates sections; every
// line ends with a line feed. Keys come in ascending byte order at every
// level (toml++ keeps tables ordered so). Keys of ASCII letters, digits, "-"
// and "_" are bare, others quoted; a string holding a backslash but no single
// quote, line feed or control character is a literal string, every other
// string a basic one with escapes.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace kestrova::codex::toml_document {

// The document of `text`, or the parser's description of what is wrong.
std::expected<toml::table, std::string> parse(std::string_view text);

// `document` in the layout above; a document without keys is the empty text.
std::string serialize(const toml::table& document);

// `value` written as on the right of "=": strings quoted, arrays on one line
// as "[a, b]", tables inside arrays as inline tables.
std::string inline_value(const toml::node& value);

// Every value that is not a table, depth first in key order, as
// "<key path>=<value>" with the keys joined by "." as they are.
std::vector<std::string> flatten(const toml::table& document);

// An array of the given texts.
toml::array string_array(const std::vector<std::string>& texts);

}  // namespace kestrova::codex::toml_document
