#pragma once

// The upstream side of one model request, free of I/O: the engine's request
// translated for the provider, the complete HTTP request of an outside
// provider, the failure texts and the error bodies the engine gets.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/core/records/model_config.hpp"
#include "kestrova/runtime/gateway/provider_input.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"

namespace kestrova::runtime {

// An unsent request: POST `url` with `headers` (in sending order; a name may
// repeat) and the JSON `body`.
struct UpstreamRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

namespace provider_gateway {

inline constexpr std::uint64_t kPredictionTokenCeiling = 1024;

// What translate_request reads of a gateway besides the body.
struct TranslationContext {
  const core::ModelConfig& config;
  bool prediction = false;  // the single-request marker is not 0
  std::mutex& records_mutex;
  const ReasoningRecords& records;  // read under records_mutex
};

// The upstream body for the configuration's protocol: streaming on, the
// connection's effort and service tier, the Chat Completions form (or the
// reasoning-item filter of the Responses input), the model parameters, the
// output-token ceilings, the "minimax" image detail and, on a prediction
// gateway, "tool_choice" "none" with at most 1024 output tokens. Fails with
// the Chat Completions conversion's text.
std::expected<nlohmann::json, std::string> translate_request(const TranslationContext& context, nlohmann::json body);

// The outside provider's request: base address + "/chat/completions" or
// "/responses", the translated body, "content-type", the bearer key when the
// configuration asks for one, then the credential's headers by name.
std::expected<UpstreamRequest, std::string> route_request(const TranslationContext& context,
                                                          const Credentials& credentials, nlohmann::json body);

// The text of a refusing upstream status.
std::string_view status_text(unsigned status);

// A short user text for a failure message that came back from the engine, or
// none.
std::optional<std::string> upstream_error_text(std::string_view message);

// {"error":{"message":text,"type":"provider_error"}}
std::string error_body(std::string_view text);
// {"error":{"code":"insufficient_quota","message":text,"type":"insufficient_quota"}}
std::string quota_body(std::string_view text);
// text + "（HTTP " + status + "）"
std::string failure_record(std::string_view text, unsigned status);

// The status of a hosted-service failure: the number after "model_http_"
// (an optional "+", 100 to 999), else 502.
unsigned hosted_status(std::string_view code);

}  // namespace provider_gateway
}  // namespace kestrova::runtime
