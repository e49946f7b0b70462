#pragma once

// The tool host's side of the local tool wire: one exchange per tool call.
// Each operation opens a connection to the registration's address, writes
// one request line, reads the reply line and closes, all within its deadline.
//
// The operations are coroutines on the caller's executor; when that executor
// has several threads, call them from a strand (every task of
// base::spawn_task has one), as the deadline needs.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include <nlohmann/json.hpp>

#include "kestrova/tool_protocol/tool_inputs.hpp"
#include "kestrova/tool_protocol/wire.hpp"

namespace kestrova::tool_protocol {

// The deadline and texts of one kind of exchange.
struct ClientOperation {
  std::chrono::milliseconds deadline;
  std::string_view connection_failed;  // no connection could be opened
  std::string_view closed;             // the endpoint closed without a reply line
  std::string_view timed_out;          // the tool host's text when the deadline passes
};

using namespace std::chrono_literals;

inline constexpr ClientOperation kResearchOperation{100s, "无法连接研究控制面", "研究连接已关闭",
                                                    "研究操作超时；启用操作请使用同一 request_id 查询"};
inline constexpr ClientOperation kOpenContentOperation{10s, "无法连接内容面板", "内容面板连接已关闭", "展示请求超时"};
inline constexpr ClientOperation kQuestionsOperation{10s, "无法连接提问控制面", "提问连接已关闭",
                                                     "提问未确认，请核对已提出的问题"};
inline constexpr ClientOperation kGoalOperation{10s, "无法连接目标控制面", "目标连接已关闭",
                                                "目标操作超时，请重新读取目标"};
inline constexpr ClientOperation kSearchOperation{100s, "无法连接搜索控制面", "搜索连接已关闭", "搜索超时，请稍后重试"};

// Why an exchange gave no reply value. `message` is the text the tool host
// answers the tool call with (as a tool error): the operation's connection
// or closed text, the wire's error text, or on a time-out the operation's
// timed_out text.
struct ClientFailure {
  bool timed_out = false;
  std::string message;
};

using ClientResult = std::expected<nlohmann::json, ClientFailure>;

// One exchange: `line` is the framed request (wire::encode_message). The
// send_* operations below copy what they need before they return, so their
// arguments need not outlive the awaitable.
base::Awaitable<ClientResult> exchange(ToolRegistration registration, std::string line,
                                       ClientOperation operation);

namespace wire {
base::Awaitable<ClientResult> send_research_request(const ToolRegistration& registration,
                                                    std::string_view tool_name, nlohmann::json arguments);
base::Awaitable<ClientResult> send_goal_request(const ToolRegistration& registration, const GoalInput& input);
base::Awaitable<ClientResult> send_search_request(const ToolRegistration& registration, std::string call_key,
                                                  const WebSearchInput& input);
// The open content and questions planes under the names the tool host's
// dispatch uses; the same exchanges as the two below.
base::Awaitable<ClientResult> send_presentation_request(const ToolRegistration& registration,
                                                        const OpenContentInput& input);
// `questions` is the whole arguments value of the tool call, as received.
base::Awaitable<ClientResult> send_question_request(const ToolRegistration& registration,
                                                    std::string call_key, nlohmann::json questions);
}  // namespace wire

namespace presentation {
base::Awaitable<ClientResult> send_open_content_request(const ToolRegistration& registration,
                                                        const OpenContentInput& input);
}  // namespace presentation

namespace questions {
// `questions` is the whole arguments object of the tool call, as received.
base::Awaitable<ClientResult> send_questions_request(const ToolRegistration& registration,
                                                     std::string call_key, nlohmann::json questions);
}  // namespace questions

}  // namespace kestrova::tool_protocol
