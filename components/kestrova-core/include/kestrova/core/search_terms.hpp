#pragma once

// The term splitter shared by the conversation search and the research search
// cache.

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

// The non-empty pieces of `query` between runs of Unicode white space, in
// order, each copied. No case folding or other normalisation is applied.
std::vector<std::string> search_terms(std::string_view query);

}  // namespace kestrova::core
