#pragma once

// The model setup of an engine whose model provider is a local model
// gateway: the engine calls the gateway's base address and authenticates
// with the gateway's access token, never with a provider's own key.

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/codex/engine_result.hpp"

namespace kestrova::codex {

inline constexpr std::string_view kGatewayAddressInvalid = "本地模型连接地址无效";
inline constexpr std::string_view kGatewayNotLoopback = "模型网关必须是经过认证的回环连接";

// The setup for `model` behind the gateway at `base_url` ("http://127.0.0.1:
// <port>/v1"), with `access_token` as the provider key, the reasoning effort
// (empty for none) and no catalog. Config kGatewayAddressInvalid when the
// address does not parse as a URL; Config kGatewayNotLoopback unless its
// scheme is "http", its host exactly "127.0.0.1" and the token not empty.
EngineResult<ModelSetup> gateway_model_settings(std::string model, std::string_view base_url,
                                                std::string access_token, std::optional<std::string> reasoning_effort,
                                                bool fast);

}  // namespace kestrova::codex
