#pragma once

// The rules every font name of the appearance settings follows: the check
// that refuses a name before it is saved, and the spelling that reading the
// settings file gives the names the front end treats specially.

#include <expected>
#include <string>
#include <string_view>

namespace kestrova::desktop::input {

inline constexpr std::string_view kInvalidFontName = "字体名称无效。";

// Not blank once Unicode white space is trimmed from both ends; at most 256
// characters untrimmed; no character below U+0020 or in U+007F..U+009F (and
// valid UTF-8). Otherwise kInvalidFontName.
std::expected<void, std::string> check_font_name(std::string_view name);

// The name trimmed of Unicode white space at both ends; "ui", "system",
// "Arial" and "Consolas" in any case of their ASCII letters take exactly
// that spelling.
std::string normalize_font_name(std::string_view name);

}  // namespace kestrova::desktop::input
