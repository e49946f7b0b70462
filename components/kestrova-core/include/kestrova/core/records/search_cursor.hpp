#pragma once

// The position up to which the research search cache has applied the research
// service's change feed; the `value` of row 1 of the cache's `checkpoint`
// table. The reader skips unknown keys.

#include <cstdint>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

struct SearchCursor {
  std::string generation;  // the search index generation whose feed was applied
  std::uint64_t cursor = 0;

  bool operator==(const SearchCursor&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::SearchCursor> {
  using T = kestrova::core::SearchCursor;
  static constexpr std::string_view name = "SearchCursor";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("generation", &T::generation),
      field("cursor", &T::cursor),
  };
};
