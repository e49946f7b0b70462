#pragma once

// The whole visible state of one thread: the command answer of
// `conversation`, and the text kept in `history` of `thread_forks` when a
// thread is copied (one writer serves both). Stored copies are queried in SQL,
// so `messages`, `items` and `runs` stay top-level arrays whose objects carry
// `run_id` and `content` (items also `kind`).
//
// The reader skips unknown keys; `goal_sources`, `goals` and `followups` may
// be missing (empty lists), but null is refused for them as for every list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/conversation_item.hpp"
#include "kestrova/core/records/followup.hpp"
#include "kestrova/core/records/goal.hpp"
#include "kestrova/core/records/message.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/core/records/thread.hpp"
#include "kestrova/core/records/tool_call.hpp"

namespace kestrova::core {

// Where a copied thread came from.
struct ConversationOrigin {
  std::string thread_id;  // the parent
  std::string title;      // its current title, or the one it had when copied once it is gone
  // How many entries at the start of `messages` are the parent's; never more
  // than there are messages.
  std::uint64_t message_count = 0;

  bool operator==(const ConversationOrigin&) const = default;
};

struct Conversation {
  std::vector<std::string> goal_sources;  // runs that are the source of a goal, each once
  std::vector<Goal> goals;
  std::vector<Followup> followups;  // the unfinished ones
  std::int64_t revision = 0;        // the store's change counter while the snapshot was built
  Thread thread;
  std::vector<Message> messages;
  std::vector<Run> runs;
  std::vector<ToolCall> tools;
  std::vector<ConversationItem> items;
  std::optional<ConversationOrigin> origin;  // none unless the thread is a copy

  bool operator==(const Conversation&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ConversationOrigin> {
  using T = kestrova::core::ConversationOrigin;
  static constexpr std::string_view name = "ConversationOrigin";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("thread_id", &T::thread_id),
      field("title", &T::title),
      field("message_count", &T::message_count),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::Conversation> {
  using T = kestrova::core::Conversation;
  static constexpr std::string_view name = "Conversation";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("goal_sources", &T::goal_sources, with_default),
      field("goals", &T::goals, with_default),
      field("followups", &T::followups, with_default),
      field("revision", &T::revision),
      field("thread", &T::thread),
      field("messages", &T::messages),
      field("runs", &T::runs),
      field("tools", &T::tools),
      field("items", &T::items),
      field("origin", &T::origin),
  };
};
