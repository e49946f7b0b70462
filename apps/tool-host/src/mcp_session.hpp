#pragma once

// The MCP conversation of the tool host, one line at a time: the reader of
// its input (lines of at most the wire's line limit, bytes after a line feed
// kept for the next message) and the answer to one message (a reply for each
// request with an identifier, nothing for a notification, a response or a
// batch, an error that ends the conversation for an identifier of the wrong
// kind).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/tool_protocol/wire.hpp"
#include "service.hpp"

namespace kestrova::tool_host {

inline constexpr std::string_view kInvalidRequestId = "MCP 请求标识无效";
inline constexpr std::string_view kUnsupportedMethod = "Unsupported MCP method";
inline constexpr int kErrorCode = -32602;

// Reads messages from a descriptor it owns (a duplicate is fine).
class LineInput {
 public:
  LineInput(const boost::asio::any_io_executor& executor, int descriptor) : input_(executor, descriptor) {}

  // The next line as JSON, nothing once the input ended cleanly, or the
  // error that ends the conversation.
  boost::asio::awaitable<tool_protocol::wire::ReadResult> read_message();

 private:
  boost::asio::posix::stream_descriptor input_;
  std::string buffer_;
};

// The reply to `message`, nothing when it asks for none, or the error text
// that ends the conversation. Both references must stay alive until it completes.
boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> respond(
    const nlohmann::json& message, const tool_protocol::ToolRegistration& registration);

}  // namespace kestrova::tool_host
