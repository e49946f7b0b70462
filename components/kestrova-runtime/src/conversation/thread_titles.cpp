#include "kestrova/runtime/conversation/thread_titles.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::runtime::thread_titles {
namespace {

constexpr std::string_view kTitleQuotes[] = {"\"", "\u201C", "\u201D"};

std::string_view titles_strip_quotes(std::string_view text) {
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (std::string_view quote : kTitleQuotes) {
      if (text.starts_with(quote)) {
        text.remove_prefix(quote.size());
        changed = true;
      }
      if (text.size() >= quote.size() && text.ends_with(quote)) {
        text.remove_suffix(quote.size());
        changed = true;
      }
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> clean_title(std::string_view answer) {
  std::string_view text = titles_strip_quotes(base::trim_white_space(answer));
  if (text.empty() || !base::is_valid_utf8(text) || base::count_scalars(text) > kMaxTitleCharacters) {
    return std::nullopt;
  }
  for (std::string_view rest = text; !rest.empty();) {
    auto decoded = base::decode_scalar(rest);
    if (!decoded) return std::nullopt;
    const char32_t c = decoded->scalar;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    if (c == U'#' || c == U'[' || c == U']' || c == U'`') return std::nullopt;
    rest.remove_prefix(decoded->length);
  }
  return std::string(text);
}

}  // namespace kestrova::runtime::thread_titles
