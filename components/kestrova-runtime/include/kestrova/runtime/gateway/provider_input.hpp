#pragma once

// The engine's Responses request in the forms providers take: rebuilt as a
// Chat Completions body, and completed for the hosted model service.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/core/records/model_config.hpp"

namespace kestrova::runtime {

// Tool call id → the reasoning the provider produced with that call: the
// compact JSON text of {"reasoning_content": text, "reasoning_details": [...]
// (only when any)}. One table per gateway, behind its own mutex.
using ReasoningRecords = std::map<std::string, std::string>;

namespace provider_input {

// A hosted-service body longer than this, as compact JSON, is refused.
inline constexpr std::size_t kHostedBodyLimit = 2'097'152;

// Why a request cannot be carried; each refuses it with status 400.
inline constexpr std::string_view kRoleUnsupported = "不支持的消息角色";
inline constexpr std::string_view kAttachmentUnsupported = "模型消息包含尚不支持的附件格式";
inline constexpr std::string_view kContentUnsupported = "消息内容格式不受支持";
inline constexpr std::string_view kToolCallNameInvalid = "工具调用名称无效";
inline constexpr std::string_view kInputNotMessages = "模型输入不是支持的 Responses 消息列表";
inline constexpr std::string_view kInputUnsupported = "当前兼容模式不支持此类模型输入";
inline constexpr std::string_view kRequestInvalid = "模型请求格式无效";
inline constexpr std::string_view kHostedBodyTooLarge = "Kestrova 模型输入内容过大，请减少上下文";

// The Chat Completions body of `request` (not changed): messages from the
// instructions and input items, the converted tools, and "reasoning_effort",
// "max_tokens", "tool_choice" and "response_format" where the request has
// their counterparts. Every assistant message that carries tool calls has a
// "reasoning_content" (the recorded one, else the empty text). Fails with the
// Chinese text of the first item or tool it cannot carry.
std::expected<nlohmann::json, std::string> chat_completions_body(const nlohmann::json& request,
                                                                 const ReasoningRecords& records);

// Completes a translated body for the hosted model service: only the known
// request members stay, "model" is the configuration's, "stream" true, "store"
// false (Responses) or absent (Chat Completions). Fails with "模型请求格式无效"
// or, over kHostedBodyLimit, "Kestrova 模型输入内容过大，请减少上下文".
std::expected<nlohmann::json, std::string> prepare_body(const core::ModelConfig& config, nlohmann::json body,
                                                        std::size_t limit = kHostedBodyLimit);

}  // namespace provider_input
}  // namespace kestrova::runtime
