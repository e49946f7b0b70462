#include "kestrova/runtime/models/model_metadata.hpp"

#include <algorithm>

namespace kestrova::runtime::model_metadata {

std::optional<std::string_view> option_effort(const std::vector<core::ReasoningOption>& options,
                                              std::string_view effort_id) {
  std::string_view candidate = effort_id;
  const auto option = std::find_if(options.begin(), options.end(),
                                   [&](const core::ReasoningOption& o) { return o.id == effort_id; });
  if (option != options.end()) {
    auto found = option->parameters.find("reasoning.effort");
    if (found == option->parameters.end()) found = option->parameters.find("reasoning_effort");
    if (found != option->parameters.end() && found->second.is_string()) {
      candidate = found->second.get_ref<const std::string&>();
    }
  }
  if (std::find(std::begin(kReasoningLevels), std::end(kReasoningLevels), candidate) == std::end(kReasoningLevels)) {
    return std::nullopt;
  }
  return candidate;
}

}  // namespace kestrova::runtime::model_metadata
