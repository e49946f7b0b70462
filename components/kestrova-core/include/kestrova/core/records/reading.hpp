#pragma once

// The records of the reading pane, which shows a thread run by run:
// ReadingEntry, the outline entry of one run with short previews of its
// messages (ReadingMessage), and ReadingChunk, the content of one run as a
// page shows it. Frozen into `reading_frozen` when a thread is forked
// (`outline`, `body`, `detail`) and sent inside command results. Every key is
// written; readers skip unknown keys. SQL reads "run" of a stored body and
// "items" with their "sequence", "kind" and "content" of a stored detail.
//
// Around them the reading queries take ReadingRequest (a run the client asks
// for, with the version and the items it already holds) and answer
// ReadingOutline (the outline view of a thread) and ReadingPage (one page of
// chunks).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/conversation.hpp"
#include "kestrova/core/records/conversation_item.hpp"
#include "kestrova/core/records/message.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/core/records/tool_call.hpp"

namespace kestrova::core {

// Characters of a message's content that its preview keeps.
inline constexpr std::size_t kReadingPreviewChars = 180;

struct ReadingMessage {
  std::string id;
  std::string run_id;
  std::string role;     // "user" or "assistant"
  std::string preview;  // the first kReadingPreviewChars characters of the content
  std::uint64_t bytes = 0;  // UTF-8 length of the whole content

  bool operator==(const ReadingMessage&) const = default;
};

// The preview of `message`.
ReadingMessage reading_message(const Message& message);

struct ReadingEntry {
  std::string id;  // the run
  std::int64_t version = 0;  // the run's reading version
  std::vector<ReadingMessage> messages;

  bool operator==(const ReadingEntry&) const = default;
};

struct ReadingChunk {
  std::int64_t version = 0;  // the run's reading version
  Run run;
  std::vector<Message> messages;
  std::vector<ConversationItem> items;
  std::vector<std::string> item_order;  // item ids as the view lists them; missing reads empty
  std::vector<ToolCall> tools;
  bool process_deferred = false;  // process items left to the run's detail
  bool tools_deferred = false;    // tool calls carried reduced; the detail has them whole

  bool operator==(const ReadingChunk&) const = default;
};

// One item a client already holds, at the revision it holds.
struct ReadingItemVersion {
  std::string id;
  std::int64_t revision = 0;

  bool operator==(const ReadingItemVersion&) const = default;
};

// One run a client asks for. Read from an object or from the array
// [id, version, items], whose trailing values may be left off.
struct ReadingRequest {
  std::string id;  // the run
  std::optional<std::int64_t> version;    // the version the client holds; none (or null) for none
  std::vector<ReadingItemVersion> items;  // the items it holds; missing reads empty

  bool operator==(const ReadingRequest&) const = default;
};

// The outline view of a thread: a light conversation state (no messages, no
// items, at most the newest run), the outline entries of its runs (frozen
// ones first) and their ids in the same order.
struct ReadingOutline {
  Conversation state;
  std::vector<ReadingEntry> entries;
  std::vector<std::string> order;

  bool operator==(const ReadingOutline&) const = default;
};

// One page of chunks: the change revision read after the chunks, the chunks
// in request order, and the ids put off because the page was full.
struct ReadingPage {
  std::int64_t revision = 0;
  std::vector<ReadingChunk> chunks;
  std::vector<std::string> remaining;

  bool operator==(const ReadingPage&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ReadingMessage> {
  using T = kestrova::core::ReadingMessage;
  static constexpr std::string_view name = "ReadingMessage";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("run_id", &T::run_id),
      field("role", &T::role),
      field("preview", &T::preview),
      field("bytes", &T::bytes),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ReadingEntry> {
  using T = kestrova::core::ReadingEntry;
  static constexpr std::string_view name = "ReadingEntry";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("version", &T::version),
      field("messages", &T::messages),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ReadingChunk> {
  using T = kestrova::core::ReadingChunk;
  static constexpr std::string_view name = "ReadingChunk";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("run", &T::run),
      field("messages", &T::messages),
      field("items", &T::items),
      field("item_order", &T::item_order, with_default),
      field("tools", &T::tools),
      field("process_deferred", &T::process_deferred),
      field("tools_deferred", &T::tools_deferred),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ReadingItemVersion> {
  using T = kestrova::core::ReadingItemVersion;
  static constexpr std::string_view name = "ReadingItemVersion";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("revision", &T::revision),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ReadingRequest> {
  using T = kestrova::core::ReadingRequest;
  static constexpr std::string_view name = "ReadingRequest";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("version", &T::version),
      field("items", &T::items, with_default),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ReadingOutline> {
  using T = kestrova::core::ReadingOutline;
  static constexpr std::string_view name = "ReadingOutline";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("state", &T::state),
      field("entries", &T::entries),
      field("order", &T::order),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ReadingPage> {
  using T = kestrova::core::ReadingPage;
  static constexpr std::string_view name = "ReadingPage";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("revision", &T::revision),
      field("chunks", &T::chunks),
      field("remaining", &T::remaining),
  };
};
