#include "kestrova/runtime/research/research_execution.hpp"

#include "kestrova/runtime/research/research_service.hpp"

namespace kestrova::runtime::research_execution {

std::expected<nlohmann::json, std::string> execute(ProfileRuntime& runtime, std::string_view operation,
                                                   const nlohmann::json& args) {
  auto service = ResearchService::running(runtime);
  if (!service) return std::unexpected(std::string(kNotRunning));
  return service->execute(operation, args);
}

}  // namespace kestrova::runtime::research_execution
