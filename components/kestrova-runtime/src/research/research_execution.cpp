#include "kestrova/runtime/research/research_execution.hpp"

namespace kestrova::runtime::research_execution {

std::expected<nlohmann::json, std::string> execute(ProfileRuntime&, std::string_view, const nlohmann::json&) {
  return std::unexpected(std::string(kNotRunning));
}

}  // namespace kestrova::runtime::research_execution
