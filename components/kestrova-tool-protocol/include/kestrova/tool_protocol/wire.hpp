#pragma once

// The local tool wire between the tool host and the desktop's tool endpoint:
// one TCP connection per tool call on the loopback interface, one request
// line from the tool host, at most one reply line from the desktop. A line is
// one compact JSON value and a line feed, at most kMaxLineBytes in all.
//
// This header holds what needs no socket: the framing rules, the request
// records of the planes, the reply shapes, the endpoint's registration and
// the capability comparison. Reading and writing lines on Asio streams is in
// wire_stream.hpp; the tool host's client operations are in client.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/tool_protocol/tool_inputs.hpp"

namespace kestrova::tool_protocol {

// A line, line feed included, is at most this long; its JSON text is one
// byte shorter at most.
inline constexpr std::size_t kMaxLineBytes = 262144;
// A reader takes at most this much from the connection in chunks of this size.
inline constexpr std::size_t kMaxReadBytes = kMaxLineBytes + 1;
inline constexpr std::size_t kReadChunkBytes = 8192;

inline constexpr std::string_view kMessageTooLarge = "本地消息超出上限";
inline constexpr std::string_view kMessageWriteFailed = "写入本地消息失败";
inline constexpr std::string_view kMessageReadFailed = "读取本地消息失败";
inline constexpr std::string_view kMessageTooLongOrUnterminated = "本地消息超出上限或缺少结束符";
inline constexpr std::string_view kMessageMalformed = "本地消息格式无效";

namespace wire {

// A message read: a JSON value, nothing (the peer closed without sending a
// byte), or an error text.
using ReadResult = std::expected<std::optional<nlohmann::json>, std::string>;

// The line of a JSON text: `text` and a line feed, or kMessageTooLarge when
// the text is kMaxLineBytes or longer.
std::expected<std::string, std::string> frame(std::string text);

// The line of `message` written compact: records keep their field order, free
// values their keys in ascending byte order. Our writer cannot fail to encode
// (invalid UTF-8 becomes U+FFFD, non-finite numbers null), so the only
// refusal is kMessageTooLarge.
template <base::json::Encodable T>
std::expected<std::string, std::string> encode_message(const T& message) {
  return frame(base::json::to_string(message));
}

// One line as JSON: a single value of any kind, JSON white space around it
// allowed, nesting of at most 127 levels, a repeated key keeping its last
// value. Any failure, invalid UTF-8 included, is kMessageMalformed. An
// integer beyond the 64-bit ranges is a float, or with `wide_integers_as_text`
// its own digits as a written value (base/json_value.hpp), which the writers
// give back unchanged.
std::expected<nlohmann::json, std::string> parse_line(std::string_view line, bool wide_integers_as_text = false);

// The reading rules of one request or reply line, fed by whatever reads the
// connection:
//   LineReader reader;
//   do { n = read_some(reader.buffer()); } while (!reader.consume(n));
//   return reader.result();
// It never asks for more than kMaxReadBytes in all, so a peer that sends an
// endless line costs at most that much; bytes after the first line feed that
// arrived in the same chunk are ignored.
class LineReader {
 public:
  // Where the next read goes: at most kReadChunkBytes, and no more than what
  // is left of kMaxReadBytes. Valid until the next consume().
  std::span<char> buffer();

  // Records that `count` bytes were read into buffer(); 0 is the end of the
  // stream. True once the line is complete (a line feed arrived, the stream
  // ended or kMaxReadBytes were taken): result() is then ready.
  bool consume(std::size_t count);

  ReadResult result() const;

 private:
  std::string line_;
  std::size_t taken_ = 0;
  bool ended_ = false;
  bool complete_ = false;
};

}  // namespace wire

// ---------------------------------------------------------------------------
// The request records. Each is read from the whole request object: every key
// is required and a key the record does not name refuses the request.

// The `open_content` plane.
struct OpenContentRequest {
  std::string capability;
  OpenContentInput open_content;
};

// The `questions` plane: `questions` is the whole arguments object of the
// engine's "request_user_input_async" call, unchanged.
struct QuestionRequest {
  std::string capability;
  std::string call_key;
  nlohmann::json questions;
};

// The `goal` plane.
struct GoalRequest {
  std::string capability;
  GoalInput goal;
};

// The `search` plane.
struct WebSearchRequest {
  std::string capability;
  std::string call_key;
  WebSearchInput search;
};

// The `research` request is no record: {"capability": ..., "research":
// {"name": tool name, "arguments": the call's arguments}}; the endpoint looks
// up its two keys and ignores any others.
nlohmann::json research_request(std::string_view capability, std::string_view tool_name,
                                nlohmann::json arguments);

// ---------------------------------------------------------------------------
// Replies: MCP tool results, handed by the tool host to the engine unchanged.

// {"content":[{"text": value as compact JSON,"type":"text"}],"structuredContent": value}.
nlohmann::json tool_result(const nlohmann::json& value);

// {"content":[{"text": message,"type":"text"}],"isError":true}.
nlohmann::json tool_error(std::string_view message);

// ---------------------------------------------------------------------------
// The endpoint's address and capability.

inline constexpr std::size_t kCapabilityLength = 64;
inline constexpr std::string_view kRegistrationAddressInvalid = "本地登记地址无效";
inline constexpr std::string_view kRegistrationConfigInvalid = "本地登记连接配置无效";

struct ToolRegistration {
  std::string capability;  // 64 hexadecimal digits, either case
  std::uint16_t port = 0;  // on 127.0.0.1, never 0

  // "127.0.0.1:<port>".
  std::string address_text() const;
};

// The registration of an endpoint address text ("127.0.0.1:50123") and
// capability: kRegistrationAddressInvalid when the text is no socket address
// (an IPv4 address and port, or a bracketed IPv6 address and port),
// kRegistrationConfigInvalid unless it is 127.0.0.1 with a port other than 0
// and the capability is exactly 64 hexadecimal digits.
std::expected<ToolRegistration, std::string> parse_registration(std::string_view address,
                                                                std::string_view capability);

// Whether two byte strings are equal, taking the same time for every pair of
// strings of one length: texts of different lengths are unequal at once;
// otherwise every byte pair is looked at.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace kestrova::tool_protocol

template <>
struct kestrova::base::json::Describe<kestrova::tool_protocol::OpenContentRequest> {
  using T = kestrova::tool_protocol::OpenContentRequest;
  static constexpr std::string_view name = "OpenContentRequest";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{field("capability", &T::capability), field("open_content", &T::open_content)};
};

template <>
struct kestrova::base::json::Describe<kestrova::tool_protocol::QuestionRequest> {
  using T = kestrova::tool_protocol::QuestionRequest;
  static constexpr std::string_view name = "QuestionRequest";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{field("capability", &T::capability), field("call_key", &T::call_key),
                                            field("questions", &T::questions)};
};

template <>
struct kestrova::base::json::Describe<kestrova::tool_protocol::GoalRequest> {
  using T = kestrova::tool_protocol::GoalRequest;
  static constexpr std::string_view name = "GoalRequest";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{field("capability", &T::capability), field("goal", &T::goal)};
};

template <>
struct kestrova::base::json::Describe<kestrova::tool_protocol::WebSearchRequest> {
  using T = kestrova::tool_protocol::WebSearchRequest;
  static constexpr std::string_view name = "WebSearchRequest";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{field("capability", &T::capability), field("call_key", &T::call_key),
                                            field("search", &T::search)};
};
