/*
 * Rebuilds a JSON value with each string in it, object keys included, passed through
 * models::redact_secrets, descending through arrays and objects to any depth.
 */
#include "kestrova/runtime/turn/item_redaction.hpp"

#include <string>

#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::item_redaction {

nlohmann::json redact_value(ProfileRuntime& runtime, const nlohmann::json& value) {
  if (value.is_string()) return models::redact_secrets(runtime, value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json copy = nlohmann::json::array();
    for (const auto& element : value) copy.push_back(redact_value(runtime, element));
    return copy;
  }
  if (value.is_object()) {
    nlohmann::json copy = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      // emplace keeps the first of two keys that redact alike.
      copy.emplace(models::redact_secrets(runtime, key), redact_value(runtime, member));
    }
    return copy;
  }
  // Numbers, booleans and null hold no text to redact and come back as plain copies.
  return value;
}

}  // namespace kestrova::runtime::item_redaction
