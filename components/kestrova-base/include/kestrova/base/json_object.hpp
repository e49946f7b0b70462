#pragma once

// Objects whose members a peer is given in an order that no record describes once.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/base/json_value.hpp"

namespace kestrova::base::json {

// An object of the given members in the given order, as its written text inside a free value;
// written texts among the values are kept as they stand.
inline nlohmann::json written_object(std::initializer_list<std::pair<std::string_view, nlohmann::json>> members) {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text += ',';
    text += json::to_string(std::string(key));
    text += ':';
    text += json::to_string(value);
  }
  text += '}';
  return written(text);
}

}  // namespace kestrova::base::json
