/*
 * Defines equality for the two record types, sending their JSON values through base::json::equal
 * while the other fields use their own ==.
 */
#include "kestrova/core/records/model_adapter.hpp"

#include <algorithm>

#include "kestrova/base/json_value.hpp"

namespace kestrova::core {

// Pairs are compared position by position in iteration order, so a differing length, key or value
// at one position makes the whole comparison false.
bool equal_members(const JsonMembers& a, const JsonMembers& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
    return x.first == y.first && base::json::equal(x.second, y.second);
  });
}

bool ReasoningOption::operator==(const ReasoningOption& other) const {
  return id == other.id && label == other.label && equal_members(parameters, other.parameters);
}

bool ModelAdapter::operator==(const ModelAdapter& other) const {
  return service == other.service && catalog == other.catalog && revision == other.revision &&
         options == other.options && equal_members(parameters, other.parameters) && headers == other.headers &&
         equal_members(metadata, other.metadata) && replaces == other.replaces;
}

}  // namespace kestrova::core
