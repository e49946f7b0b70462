#pragma once

// The web search of one tool call, and the profile's search mode.
//
// A call is recorded (run, call key, request id, arguments) before the
// search service is asked, so a repeated call reuses its request id and,
// once an answer is stored, is answered from the record. While the search is
// in flight the run is looked at every 100 ms; when it is no longer running
// (or can no longer be loaded) the service is asked to cancel the search and
// the call ends without an answer.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/web_search.hpp"
#include "kestrova/tool_protocol/tool_inputs.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::web_search {

inline constexpr std::string_view kDisabled = "网页搜索已关闭。";
inline constexpr std::string_view kArgumentsInvalid = "搜索参数无效";
inline constexpr std::string_view kStopped = "搜索已停止。";
inline constexpr std::string_view kMismatch = "搜索服务响应不匹配。";
inline constexpr std::string_view kSourceInvalid = "搜索来源格式无效。";
inline constexpr std::string_view kResultInvalid = "搜索结果格式无效。";
inline constexpr std::string_view kSourceWithoutLink = "搜索来源缺少链接。";
inline constexpr std::string_view kSourceLinkInvalid = "搜索来源链接无效。";

inline constexpr std::size_t kMaxItems = 5;

// How the road waits; tests shorten them.
struct SearchTiming {
  std::chrono::milliseconds watch{100};
  std::chrono::milliseconds cancel{2'000};
};

// The stored mode, or the store error's text.
std::expected<core::SearchMode, std::string> settings(ProfileRuntime& runtime);
// Stores the mode and publishes one revision; answers the mode as stored. A
// failed write publishes nothing.
std::expected<core::SearchMode, std::string> set_mode(ProfileRuntime& runtime, core::SearchMode mode);

// Nothing when `reply` is an acceptable answer to `request_id`, else the
// text of its first fault.
std::optional<std::string> parse_search_response(std::string_view request_id, const nlohmann::json& reply);

// The tool result of an accepted answer: "content" with the state's text,
// "isError", and the answer as "structuredContent".
nlohmann::json answer_result(const nlohmann::json& answer);

// The whole road of one call: the tool result of an answer, or an error text
// (sent as the tool's error). Dropping the coroutine ends the request in
// flight at once.
base::Awaitable<std::expected<nlohmann::json, std::string>> search_for_call(
    std::shared_ptr<ProfileRuntime> runtime, base::WorkerPool& workers, std::string run_id, std::string call_key,
    tool_protocol::WebSearchInput input, SearchTiming timing = {});

}  // namespace kestrova::runtime::web_search
