#pragma once

// What the engine receives of a provider's streamed reply: the provider's
// server-sent events cut into payloads, passed on redacted (Responses) or
// translated into Responses events (Chat Completions).
//
// Everything here is free of I/O: the gateway feeds the bytes it reads and
// writes the frames it gets back, so a reply can be checked byte for byte.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/core/records/model_config.hpp"
#include "kestrova/runtime/gateway/provider_tools.hpp"

namespace kestrova::runtime {

class SecretPatterns;

namespace provider_output {

// An event buffer holding more than this after a chunk was added fails.
inline constexpr std::size_t kEventBufferLimit = 8'388'608;
// The accumulated output of one Chat Completions reply.
inline constexpr std::size_t kChatOutputLimit = 8'388'608;
inline constexpr std::size_t kChatToolCallLimit = 128;

// Bytes received but not yet cut into events, and how far they were searched.
struct EventBuffer {
  std::string bytes;
  std::size_t scanned = 0;
  // An event that is not UTF-8 was found after complete ones; the next call fails.
  bool invalid = false;
};

// Appends `chunk` to `buffer` and cuts off every complete event ("\n\n", else
// "\r\n\r\n"); answers the payloads of those with "data:" lines (their values
// joined by line feeds), in order. Fails when the buffer would exceed
// kEventBufferLimit or an event is not UTF-8; the events complete before such
// an event are still answered, and the call after them fails, so the payloads
// do not depend on how the bytes were cut into chunks.
std::expected<std::vector<std::string>, std::monostate> split_events(EventBuffer& buffer, std::string_view chunk);

}  // namespace provider_output

// The translator of one Chat Completions reply into Responses events. Each
// call answers the frames to write, in order ("event: <type>\ndata: <json>\n\n",
// numbered from 0 without gaps). A failing call answers no frames, and the
// translator is not used after it.
class ChatStream {
 public:
  explicit ChatStream(ToolNameMap names);

  std::string created_event();
  std::expected<std::vector<std::string>, std::monostate> translate_chunk(const nlohmann::json& chunk);
  // After the provider's stream ended: the done events and "response.completed".
  std::expected<std::vector<std::string>, std::monostate> finish();
  // {"reasoning_content": ..., "reasoning_details": [...] when any}, compact.
  std::string reasoning_record() const;
  // The call ids of the reply's function calls, in output order.
  std::vector<std::string> call_ids() const;

  std::string frame_event(nlohmann::json event);

 private:
  std::size_t output_size() const;

  bool message_open_ = false;
  std::size_t message_index_ = 0;
  std::string response_id_;
  std::vector<nlohmann::json> items_;
  std::string reasoning_text_;
  std::vector<nlohmann::json> reasoning_details_;
  nlohmann::json usage_;
  ToolNameMap names_;
  std::map<std::uint64_t, std::size_t> tool_calls_;  // provider index → output index
  std::size_t raw_bytes_ = 0;                          // texts appended so far, for the size check
  std::uint64_t sequence_ = 0;
  bool finished_ = false;
};

namespace provider_output {

inline constexpr std::string_view kEventsInvalid = "模型事件无效";
inline constexpr std::string_view kPredictionToolCall = "预测响应包含工具调用";
inline constexpr std::string_view kProtocolMismatch = "模型协议不兼容";
inline constexpr std::string_view kStreamIncomplete = "模型流未完整结束";
inline constexpr std::string_view kTransportInterrupted = "模型响应传输中断，请稍后重试";

// What one step of a reply gives: frames to write now, then possibly the end.
struct ReplyStep {
  std::vector<std::string> frames;
  // Set when the reply ends with an error: the engine's body is broken off
  // after the frames (the text itself is never written).
  std::optional<std::string_view> error;
  // The reply is complete; nothing more is read from the provider.
  bool done = false;
  // After a completed Chat Completions reply: the record to keep under each call id.
  std::vector<std::pair<std::string, std::string>> records;
};

// The reading of one upstream reply, fed with the provider's body chunks.
// `patterns` must outlive the reader.
class ReplyReader {
 public:
  ReplyReader(core::ModelProtocol route, ToolNameMap names, bool prediction, const SecretPatterns& patterns);

  // The frames to write before anything is read (the created event on the
  // Chat Completions route).
  std::vector<std::string> start();
  ReplyStep feed(std::string_view chunk);
  // The provider's body ended (or the Chat Completions "[DONE]" came).
  ReplyStep end();

 private:
  bool shows_tool_call(const nlohmann::json& payload) const;

  core::ModelProtocol route_;
  bool prediction_;
  const SecretPatterns& patterns_;
  provider_output::EventBuffer buffer_;
  ChatStream chat_;
  bool done_ = false;
};

}  // namespace provider_output
}  // namespace kestrova::runtime
