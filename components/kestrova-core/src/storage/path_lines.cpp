/*
 * Writes paths as quoted lines, one per path, for git to read line by line; quote_path_line is the
 * single-path case of serialize_path_list.
 */
#include "kestrova/core/records/path_lines.hpp"

#include "kestrova/base/json_writer.hpp"

namespace kestrova::core {
namespace {

// Escapes just the quote and the backslash: a"b becomes "a\"b" plus a newline.
void append_line(std::string& out, std::string_view path) {
  out.push_back('"');
  for (const char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.append("\"\n");
}

}  // namespace

std::expected<std::string, std::string> quote_path_line(std::string_view path) {
  return serialize_path_list(std::span(&path, 1));
}

std::expected<std::string, std::string> serialize_path_list(std::span<const std::string_view> paths) {
  std::string out;
  for (const std::string_view path : paths) {
    // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
    if (path.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
      std::string error = "路径含有换行符或空字符，无法交给 git 逐行读取：";
      base::json::append_quoted(error, path);
      return std::unexpected(std::move(error));
    }
    append_line(out, path);
  }
  return out;
}

}  // namespace kestrova::core
