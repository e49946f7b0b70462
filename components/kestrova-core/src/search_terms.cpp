/*
 * Splits a query at white space into owned strings, so the terms outlive the query's buffer.
 */
#include "kestrova/core/search_terms.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::core {

std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (const std::string_view piece : base::split_white_space(query)) terms.emplace_back(piece);
  return terms;
}

}  // namespace kestrova::core
