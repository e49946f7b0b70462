#pragma once

// The title a conversation gets from a model's answer.

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::runtime::thread_titles {

inline constexpr std::size_t kMaxTitleCharacters = 40;

// The answer as a title: white space trimmed, then the quotation marks '"',
// '“' and '”' removed from both ends (white space they uncover stays). None
// for an empty result, more than 40 characters, a control character
// (below U+0020, U+007F..U+009F), or any of '#', '[', ']', '`', so that an
// answer that echoed a redacted key ("[REDACTED]") gives no title.
std::optional<std::string> clean_title(std::string_view answer);

}  // namespace kestrova::runtime::thread_titles
