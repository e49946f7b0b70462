/*
 * Checks a gateway's address and token and packs them with the chosen model into the settings for
 * a launch.
 */
#include "kestrova/codex/model_gateway.hpp"

#include "kestrova/base/url.hpp"

namespace kestrova::codex {

EngineResult<ModelSetup> gateway_model_settings(std::string model, std::string_view base_url,
                                                std::string access_token, std::optional<std::string> reasoning_effort,
                                                bool fast) {
  auto url = base::parse_url(base_url);
  if (!url) return std::unexpected(AgentError::config(std::string(kGatewayAddressInvalid)));
  if (url->scheme != "http" || url->host != "127.0.0.1" || access_token.empty()) {
    return std::unexpected(AgentError::config(std::string(kGatewayNotLoopback)));
  }
  return ModelSetup{std::move(model), std::string(base_url), std::move(reasoning_effort).value_or(std::string()),
                    std::move(access_token), std::nullopt, fast, std::nullopt};
}

}  // namespace kestrova::codex
