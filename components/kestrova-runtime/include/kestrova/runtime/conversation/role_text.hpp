#pragma once

// The base instructions every engine thread of a turn, a copy or an edit is
// started, resumed or forked with: the research assistant's role, the same
// bytes for every run.

#include <string_view>

namespace kestrova::runtime::execute {

// 19 paragraphs joined by "\n\n", ending with one "\n" (4677 bytes).
std::string_view role_text();

}  // namespace kestrova::runtime::execute
