/*
 * Checks a font name and brings a name to its stored spelling. The check works on the name as
 * given, while normalize_font_name trims and does not check.
 */
#include "input/font_names.hpp"

#include <array>

#include "kestrova/base/text.hpp"

namespace kestrova::desktop::input {

namespace {

constexpr std::size_t kFontNameMaxChars = 256;
constexpr std::array<std::string_view, 4> kFontNameCanonical{"ui", "system", "Arial", "Consolas"};

}  // namespace

std::expected<void, std::string> check_font_name(std::string_view name) {
  const auto refused = std::unexpected(std::string(kInvalidFontName));
  if (base::is_blank(name)) return refused;
  std::size_t count = 0;
  for (std::string_view rest = name; !rest.empty();) {
    auto decoded = base::decode_scalar(rest);
    if (!decoded) return refused;
    const char32_t c = decoded->scalar;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return refused;
    // Scalars are counted and not bytes, before the comparison: 256 characters pass and the 257th
    // is refused.
    if (++count > kFontNameMaxChars) return refused;
    rest.remove_prefix(decoded->length);
  }
  return {};
}

std::string normalize_font_name(std::string_view name) {
  const std::string_view trimmed = base::trim_white_space(name);
  const std::string lower = base::ascii_lower(trimmed);
  for (std::string_view canonical : kFontNameCanonical) {
    // " ARIAL " is trimmed and lowered to "arial" and answers "Arial"; a name that matches none
    // keeps its case.
    if (lower == base::ascii_lower(canonical)) return std::string(canonical);
  }
  return std::string(trimmed);
}

}  // namespace kestrova::desktop::input
