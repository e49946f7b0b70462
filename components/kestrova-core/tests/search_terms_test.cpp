/*
 * Compares the full, ordered list of terms split from each query: Unicode spaces separate terms,
 * leading and trailing runs yield no empty ones, and letter case and accents are kept.
 */
#include "kestrova/core/search_terms.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(SearchTerms, SplitsAtWhiteSpaceRunsWithoutFolding) {
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\u3000 ", {}},
      {"Alpha  beta", {"Alpha", "beta"}},
      {"\u3000均线\u3000回测\u00a0ÉTF\u2029x", {"均线", "回测", "ÉTF", "x"}},
      {"a\u200bb", {"a\u200bb"}},  // a zero-width space is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(search_terms(c.query), c.terms) << c.query;
}

}  // namespace
}  // namespace kestrova::core
