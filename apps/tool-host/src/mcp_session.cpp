/*
 * Turns input lines into JSON-RPC messages and messages into replies. read_message hands over one
 * parsed line at a time; respond drops what needs no reply, checks the id and lets mcp_answer
 * choose by method, with tools/call going on to the service. mcp_reply then wraps the outcome. A
 * failed outcome is sent as an error reply and the conversation goes on, whereas an error returned
 * by read_message or respond ends it.
 */
#include "mcp_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/json_value.hpp"

namespace kestrova::tool_host {

namespace {

namespace asio = boost::asio;
namespace tp = tool_protocol;

nlohmann::json mcp_initialize_result() {
  nlohmann::json result = nlohmann::json::object();
  nlohmann::json capabilities = nlohmann::json::object();
  capabilities["tools"] = nlohmann::json::object();
  result["capabilities"] = std::move(capabilities);
  result["protocolVersion"] = "2025-06-18";
  nlohmann::json server = nlohmann::json::object();
  server["name"] = "kestrova-tool-host";
  server["version"] = "0.1.0";
  result["serverInfo"] = std::move(server);
  return result;
}

nlohmann::json mcp_object_with(const char* key, nlohmann::json value) {
  nlohmann::json object = nlohmann::json::object();
  object[key] = std::move(value);
  return object;
}

// A missing or non-string method becomes the empty string, which matches no case and ends in the
// unsupported-method error. Matching is exact, so "Initialize" is refused too.
asio::awaitable<ToolOutcome> mcp_answer(const nlohmann::json& request, const tp::ToolRegistration& registration) {
  const auto found = request.find("method");
  const std::string method = found != request.end() && found->is_string() ? found->get<std::string>() : "";
  if (method == "initialize") co_return mcp_initialize_result();
  if (method == "ping") co_return nlohmann::json::object();
  if (method == "tools/list") co_return tools_list();
  if (method == "tools/call") co_return co_await serve_tool_call(request, registration);
  if (method == "prompts/list") co_return mcp_object_with("prompts", nlohmann::json::array());
  if (method == "resources/list") co_return mcp_object_with("resources", nlohmann::json::array());
  if (method == "resources/templates/list") co_return mcp_object_with("resourceTemplates", nlohmann::json::array());
  co_return std::unexpected(std::string(kUnsupportedMethod));
}

nlohmann::json mcp_reply(const nlohmann::json& id, ToolOutcome outcome) {
  nlohmann::json message = nlohmann::json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  if (outcome) {
    message["result"] = std::move(*outcome);
  } else {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = kErrorCode;
    error["message"] = std::move(outcome.error());
    message["error"] = std::move(error);
  }
  return message;
}

}  // namespace

asio::awaitable<tp::wire::ReadResult> LineInput::read_message() {
  // buffer_ may already hold a whole line from an earlier read; then no new input is needed. The
  // cap on the buffer turns a flood without a line feed into not_found.
  auto [error, length] = co_await asio::async_read_until(input_, asio::dynamic_buffer(buffer_, tp::kMaxReadBytes),
                                                         '\n', asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::eof) {
    // Leftover bytes at the end of input are a line without its line feed, which is an error and
    // not a clean end.
    if (buffer_.empty()) co_return std::nullopt;
    co_return std::unexpected(std::string(tp::kMessageTooLongOrUnterminated));
  }
  // length includes the line feed, so that byte counts towards the limit.
  if (error == asio::error::not_found || (!error && length > tp::kMaxLineBytes)) {
    co_return std::unexpected(std::string(tp::kMessageTooLongOrUnterminated));
  }
  if (error) co_return std::unexpected(std::string(tp::kMessageReadFailed));
  const std::string line = buffer_.substr(0, length);
  buffer_.erase(0, length);
  // A request id beyond 64 bits is echoed with its own digits.
  co_return tp::wire::parse_line(line, true);
}

asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> respond(
    const nlohmann::json& message, const tp::ToolRegistration& registration) {
  using Reply = std::optional<nlohmann::json>;
  if (!message.is_object() || !message.contains("id")) co_return Reply();  // a notification, a response or a batch
  const nlohmann::json& id = *message.find("id");
  // An integer of any size: one beyond 64 bits is its own digits (a written value).
  if (!id.is_string() && !id.is_number_integer() && !base::json::is_written(id)) {
    co_return std::unexpected(std::string(kInvalidRequestId));
  }
  // Elsewhere in the request such an integer is the number nearest to it, as the desktop reads it.
  nlohmann::json request = base::json::expand_written(message);
  // The expansion also rounded a large id. Putting the original back keeps its digits for the call
  // key that the service builds.
  request["id"] = id;
  // Each awaitable is made in a statement of its own: GCC 12 destroys
  // temporaries of a co_await expression twice.
  auto outcome = co_await mcp_answer(request, registration);
  co_return Reply(mcp_reply(id, std::move(outcome)));
}

}  // namespace kestrova::tool_host
