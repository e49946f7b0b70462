#include "kestrova/runtime/gateway/upstream_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "kestrova/base/json_writer.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/runtime/gateway/provider_reasoning.hpp"
#include "kestrova/runtime/models/model_parameters.hpp"

namespace kestrova::runtime::provider_gateway {
namespace {

using nlohmann::json;

bool request_whole_number(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Sets `key` to the smaller of `ceiling` and its current non-negative whole value, else to `ceiling`.
void request_cap(json& body, const char* key, std::uint64_t ceiling) {
  const auto found = body.find(key);
  if (found != body.end() && request_whole_number(*found) && found->get<std::uint64_t>() <= ceiling) return;
  body[key] = ceiling;
}

std::string request_compact(const json& value) {
  std::string out;
  base::json::Writer writer(out);
  writer.write_value(value);
  return out;
}

}  // namespace

std::expected<json, std::string> translate_request(const TranslationContext& context, json body) {
  const core::ModelConfig& config = context.config;
  const bool chat = config.protocol == core::ModelProtocol::chat_completions;
  body["stream"] = true;
  provider_reasoning::apply_effort(body, config.default_effort ? std::optional<std::string_view>(*config.default_effort)
                                                               : std::nullopt);
  if (config.fast) body["service_tier"] = "priority";
  else body.erase("service_tier");

  if (chat) {
    std::expected<json, std::string> converted;
    {
      std::lock_guard lock(context.records_mutex);
      converted = provider_input::chat_completions_body(body, context.records);
    }
    if (!converted) return std::unexpected(std::move(converted.error()));
    body = std::move(*converted);
  } else if (auto input = body.find("input"); input != body.end() && input->is_array()) {
    const bool deepseek = config.preset == "deepseek";
    json kept = json::array();
    for (auto& item : *input) {
      if (provider_reasoning::keep_input_item(deepseek, item)) kept.push_back(std::move(item));
    }
    *input = std::move(kept);
  }

  model_parameters::effort_parameter(config, body);

  const char* token_key = chat ? "max_tokens" : "max_output_tokens";
  if (const auto limit = config.adapter.metadata.find("max_output_tokens");
      limit != config.adapter.metadata.end() && request_whole_number(limit->second)) {
    request_cap(body, token_key, limit->second.get<std::uint64_t>());
  }
  if (config.fast) body["service_tier"] = "priority";
  if (config.preset == "minimax") {
    if (auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
      for (auto& message : *messages) {
        if (!message.is_object()) continue;
        auto content = message.find("content");
        if (content == message.end() || !content->is_array()) continue;
        for (auto& part : *content) {
          if (!part.is_object() || part.value("type", json()) != json("image_url")) continue;
          auto image = part.find("image_url");
          if (image != part.end() && image->is_object()) (*image)["detail"] = "default";
        }
      }
    }
  }
  if (context.prediction) {
    body["tool_choice"] = "none";
    request_cap(body, token_key, kPredictionTokenCeiling);
  }
  return body;
}

std::expected<UpstreamRequest, std::string> route_request(const TranslationContext& context,
                                                          const Credentials& credentials, json body) {
  auto translated = translate_request(context, std::move(body));
  if (!translated) return std::unexpected(std::move(translated.error()));
  UpstreamRequest request;
  const bool chat = context.config.protocol == core::ModelProtocol::chat_completions;
  request.url = context.config.base_url + "/" + (chat ? "chat/completions" : "responses");
  request.body = request_compact(*translated);
  request.headers.emplace_back("content-type", "application/json");
  if (context.config.auth) request.headers.emplace_back("authorization", "Bearer " + credentials.key);
  for (const auto& [name, value] : credentials.headers) request.headers.emplace_back(name, value);
  return request;
}

std::string_view status_text(unsigned status) {
  if (status == 401 || status == 403) return "认证失败，请检查 API Key 和模型权限";
  if (status == 404) return "模型或协议地址不存在，请检查模型名称与 Base URL";
  if (status == 429) return "服务额度或请求频率受限";
  if (status >= 300 && status <= 399) return "模型服务要求跳转，请直接填写最终服务地址";
  if (status >= 500 && status <= 599) return "上游模型服务异常，请稍后重试";
  return "模型服务拒绝请求，请检查协议及模型参数";
}

namespace {

bool error_text_contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// At most three characters after a marker as an unsigned 16-bit number, an optional "+" first.
std::optional<unsigned> error_text_number(std::string_view after) {
  std::string_view digits = base::truncate_to_scalars(after, 3);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> upstream_error_text(std::string_view message) {
  const std::string lower = base::to_lower_full(message);
  if (error_text_contains_any(lower, {"认证", "余额", "额度", "权限", "协议", "配置", "暂未启用", "清理失败", "请求次数",
                                      "invalid_api_key", "quota", "insufficient_balance", "insufficient_credits",
                                      "context_length_exceeded"})) {
    return std::nullopt;
  }
  for (std::string_view marker : {std::string_view("http "), std::string_view("status code: "), std::string_view("status ")}) {
    for (std::size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
      const auto number = error_text_number(std::string_view(lower).substr(at + marker.size()));
      if (!number) continue;
      if (*number >= 500 && *number <= 599) return "上游模型服务异常（HTTP " + std::to_string(*number) + "）";
      if (*number == 408) return std::string("模型服务响应超时（HTTP 408）");
      if (*number == 429) {
        if (error_text_contains_any(lower, {"rate limit", "rate_limit", "too many requests", "请求频率", "临时限流"})) {
          return std::string("模型请求暂时受限（HTTP 429）");
        }
        return std::nullopt;
      }
      return std::nullopt;
    }
  }
  if (error_text_contains_any(lower, {"模型连接中断", "模型响应传输中断", "模型连接在收到响应前中断", "无法连接模型服务",
                                      "连接模型服务超时", "等待模型服务响应超时", "stream disconnected", "stream error",
                                      "connection reset", "connection closed", "connection refused",
                                      "network is unreachable", "tls handshake eof", "timed out",
                                      "timeout waiting for sse", "error sending request"})) {
    return std::string("模型连接中断");
  }
  return std::nullopt;
}

std::string error_body(std::string_view text) {
  std::string out = "{\"error\":{\"message\":";
  base::json::append_quoted(out, text);
  out += ",\"type\":\"provider_error\"}}";
  return out;
}

std::string quota_body(std::string_view text) {
  std::string out = "{\"error\":{\"code\":\"insufficient_quota\",\"message\":";
  base::json::append_quoted(out, text);
  out += ",\"type\":\"insufficient_quota\"}}";
  return out;
}

std::string failure_record(std::string_view text, unsigned status) {
  return std::string(text) + "（HTTP " + std::to_string(status) + "）";
}

unsigned hosted_status(std::string_view code) {
  constexpr std::string_view prefix = "model_http_";
  if (!code.starts_with(prefix)) return 502;
  std::string_view rest = code.substr(prefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return 502;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size()) return 502;
  // Only the statuses the engine reads as the service's own answer pass on;
  // anything else the service said is a failure of the hosted route.
  constexpr unsigned kPassed[] = {401, 402, 403, 409, 413, 422, 429, 503};
  return std::ranges::find(kPassed, value) != std::end(kPassed) ? value : 502;
}

}  // namespace kestrova::runtime::provider_gateway
