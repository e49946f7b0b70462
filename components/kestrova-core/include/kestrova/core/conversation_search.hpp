#pragma once

// Conversation search: the excerpt a search hit shows.

#include <string>
#include <string_view>

namespace kestrova::core::conversation_search {

// The excerpt of `text` around the first occurrence of `term` (already lower
// case) in the fully lower-cased text: at most 160 characters of the text
// itself, starting 35 characters before the match (at the start when the match
// is nearer, or when there is none), its white space runs folded into single
// spaces and trimmed, with "…" in front when it does not start at the
// beginning and "…" at the end when the text goes on past it.
std::string snippet(std::string_view text, std::string_view term);

}  // namespace kestrova::core::conversation_search
