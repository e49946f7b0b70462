#include <kestrova/core/conversation_search.hpp>

#include <kestrova/base/text.hpp>

#include <cstddef>

namespace kestrova::core::conversation_search {
namespace {

constexpr std::size_t kLeadChars = 35;
constexpr std::size_t kSnippetChars = 160;
constexpr std::string_view kEllipsis = "…";

}  // namespace

std::string snippet(std::string_view text, std::string_view term) {
  // The match is counted in characters of the lower-cased copy and applied to
  // the text as written.
  const std::string lowered = base::to_lower_full(text);
  std::size_t start = 0;
  if (const auto match = lowered.find(term); match != std::string::npos) {
    const std::size_t before = base::count_scalars(std::string_view(lowered).substr(0, match));
    start = before > kLeadChars ? before - kLeadChars : 0;
  }
  const std::string_view window =
      base::truncate_to_scalars(base::skip_scalars(text, start), kSnippetChars);

  std::string out;
  if (start > 0) out += kEllipsis;
  const auto pieces = base::split_white_space(window);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += ' ';
    out += pieces[i];
  }
  if (base::count_scalars(text) > start + kSnippetChars) out += kEllipsis;
  return out;
}

}  // namespace kestrova::core::conversation_search
