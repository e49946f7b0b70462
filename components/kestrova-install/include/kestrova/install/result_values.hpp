#pragma once

// The setup program's findings for the installer front end: key -> text, kept in byte order of
// the keys; inserting a present key replaces its value. Yes/no is "1" or "0", a path its display
// text, a list its items joined by "；".

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::install {

using ResultValues = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kListSeparator = "；";

// A path as text for the front end: its bytes, with every sequence that is not UTF-8 as U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// Inserts the display text of `path` under `key`.
void put_path(ResultValues& values, std::string_view key, const std::filesystem::path& path);

// "1" or "0".
void put_flag(ResultValues& values, std::string_view key, bool value);

// The display texts of `paths` joined by kListSeparator; empty for no paths.
void put_path_list(ResultValues& values, std::string_view key, const std::vector<std::filesystem::path>& paths);

}  // namespace kestrova::install
