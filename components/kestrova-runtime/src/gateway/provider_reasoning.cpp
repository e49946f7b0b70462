/*
 * Adjusts the reasoning parts of a JSON request in place. One function tells the caller whether an
 * input item stays and strips the fields that do not suit the chosen target; the other sets or
 * removes the effort.
 */
#include "kestrova/runtime/gateway/provider_reasoning.hpp"

namespace kestrova::runtime::provider_reasoning {

bool keep_input_item(bool deepseek, nlohmann::json& item) {
  if (!item.is_object()) return true;
  const auto type = item.find("type");
  if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "reasoning") return true;
  const auto content = item.find("content");
  const bool readable = content != item.end() && content->is_array() && !content->empty();
  if (deepseek) {
    if (!readable) return false;
    item.erase("encrypted_content");
    item["summary"] = nlohmann::json::array();
    return true;
  }
  const auto encrypted = item.find("encrypted_content");
  const bool sealed = encrypted != item.end() && encrypted->is_string() && !encrypted->get_ref<const std::string&>().empty();
  // Readable content without a non-empty encrypted_content is refused here; an item with neither
  // is kept.
  if (!sealed && readable) return false;
  item.erase("content");
  return true;
}

void apply_effort(nlohmann::json& body, std::optional<std::string_view> effort) {
  if (effort) {
    auto& reasoning = body["reasoning"];
    if (!reasoning.is_object()) reasoning = nlohmann::json::object();
    reasoning["effort"] = std::string(*effort);
    return;
  }
  const auto reasoning = body.find("reasoning");
  if (reasoning == body.end() || !reasoning->is_object()) return;
  reasoning->erase("effort");
  // {"reasoning":{"effort":"low"}} ends with no "reasoning" key, while other members keep the
  // object alive.
  if (reasoning->empty()) body.erase(reasoning);
}

}  // namespace kestrova::runtime::provider_reasoning
