#pragma once

// The open-content plane: the agent asks to show a deliverable (a local file
// or a registered research publication) in the reading pane.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include <nlohmann/json.hpp>

#include "kestrova/runtime/tools/tool_runtime.hpp"

namespace kestrova::runtime::open_content_plane {

inline constexpr std::string_view kRequestInvalid = "展示请求格式无效";
inline constexpr std::string_view kCapabilityInvalid = "展示凭证无效";

// Answers the whole request value: kRequestInvalid (no reply) when it is no
// OpenContentRequest; otherwise a reply value, tool_error(kCapabilityInvalid)
// for a wrong capability, tool_error of the presentation step's refusal, or
// tool_result({"request_id","status":"queued","target"}).
base::Awaitable<std::expected<nlohmann::json, std::string>> open_content(std::shared_ptr<ToolRuntime> runtime,
                                                                         std::string run_id,
                                                                         std::string capability,
                                                                         nlohmann::json request);

// The structured answer of an accepted presentation.
nlohmann::json queued_answer(const AcceptedPresentation& presentation);

}  // namespace kestrova::runtime::open_content_plane
