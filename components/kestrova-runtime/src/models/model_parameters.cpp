#include "kestrova/runtime/models/model_parameters.hpp"

#include <string_view>

namespace kestrova::runtime::model_parameters {

void apply_parameters(nlohmann::json& body, const core::JsonMembers& parameters) {
  // JsonMembers is a std::map: its order is the byte order of the keys.
  for (const auto& [path, value] : parameters) {
    nlohmann::json* current = &body;
    std::string_view rest = path;
    for (;;) {
      if (!current->is_object()) *current = nlohmann::json::object();
      const auto dot = rest.find('.');
      const std::string segment(rest.substr(0, dot));
      if (dot == std::string_view::npos) {
        (*current)[segment] = value;
        break;
      }
      current = &(*current)[segment];
      rest.remove_prefix(dot + 1);
    }
  }
}

void effort_parameter(const core::ModelConfig& config, nlohmann::json& body) {
  const auto& options = config.adapter.options;
  if (options.empty()) {
    apply_parameters(body, config.adapter.parameters);
    return;
  }
  if (body.is_object()) {
    body.erase("reasoning");
    body.erase("reasoning_effort");
  }
  apply_parameters(body, config.adapter.parameters);
  if (!config.default_effort) return;
  for (const auto& option : options) {
    if (option.id == *config.default_effort) {
      apply_parameters(body, option.parameters);
      return;
    }
  }
}

}  // namespace kestrova::runtime::model_parameters
