#pragma once

// The questions plane: the agent puts one to three questions to the user and
// goes on working; the answers reach it later as messages. The reply only
// says whether the questions were shown.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include <nlohmann/json.hpp>

#include "kestrova/runtime/tools/tool_runtime.hpp"

namespace kestrova::runtime::questions_plane {

inline constexpr std::string_view kRequestInvalid = "提问请求格式无效";
inline constexpr std::string_view kCapabilityInvalid = "提问凭证无效";
inline constexpr std::string_view kDisplayed =
    "Questions displayed. No answer has been received yet. Continue independent work; user answers arrive as "
    "separate messages. Closing or skipping is not an answer.";
inline constexpr std::string_view kNotDisplayed = "Question was not displayed: ";

// Answers the whole request value: kRequestInvalid or kCapabilityInvalid (no
// reply) when it is no QuestionRequest or its capability differs; otherwise
// the reply of displayed_notice.
base::Awaitable<std::expected<nlohmann::json, std::string>> questions(std::shared_ptr<ToolRuntime> runtime,
                                                                      std::string run_id,
                                                                      std::string capability,
                                                                      nlohmann::json request);

// Records `questions` as the call `call_key` of the run's current engine
// turn, every string in it redacted first, and answers {"content":[kDisplayed],
// "isError":false}; a failure answers kNotDisplayed and its text with
// "isError" true and records nothing. Only a recorded call publishes a
// revision. Blocking.
nlohmann::json displayed_notice(ToolRuntime& runtime, std::string_view run_id, std::string_view call_key,
                                const nlohmann::json& questions);

}  // namespace kestrova::runtime::questions_plane
