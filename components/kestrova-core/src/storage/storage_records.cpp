/*
 * Refuses market locations whose path is not valid UTF-8, with a check for one location and one
 * for a list, which stops at the first bad location and lets an empty list pass.
 */
#include "kestrova/core/storage/storage_records.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::core {

TextResult<> JsonWriteCheck<MarketLocation>::check(const MarketLocation& location) {
  if (!base::is_valid_utf8(location.path)) return std::unexpected(std::string(kInvalidPathTextMessage));
  return {};
}

TextResult<> JsonWriteCheck<std::vector<MarketLocation>>::check(const std::vector<MarketLocation>& locations) {
  for (const MarketLocation& location : locations) {
    if (auto checked = JsonWriteCheck<MarketLocation>::check(location); !checked) return checked;
  }
  return {};
}

}  // namespace kestrova::core
