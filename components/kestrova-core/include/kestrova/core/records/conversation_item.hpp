#pragma once

// One entry of a run's visible transcript: a summary of the agent's
// reasoning, a message of the agent, a tool use or a user input given during
// the run. `kind` and `status` are plain texts here; their words are enforced
// by the conversation database, not by the reader. `sequence`, `kind`,
// `run_id` and `content` stay top-level keys: stored lists are read in SQL.

#include <cstdint>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::core {

struct ConversationItem {
  std::string id;
  std::string run_id;
  std::int64_t sequence = 0;  // from 1 within the run
  std::string kind;           // "summary", "message", "tool" or "user"
  std::optional<std::string> phase;  // "commentary" or "final_answer" for message items
  std::string content;               // empty for tool items
  std::optional<std::string> status;        // "streaming", "completed", "interrupted"; none for tool items
  std::optional<std::string> tool_call_id;  // the call of a tool item; none for the other kinds
  std::int64_t revision = 0;                // 1 when stored, one more at every change

  bool operator==(const ConversationItem&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ConversationItem> {
  using T = kestrova::core::ConversationItem;
  static constexpr std::string_view name = "ConversationItem";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("run_id", &T::run_id),
      field("sequence", &T::sequence),
      field("kind", &T::kind),
      field("phase", &T::phase),
      field("content", &T::content),
      field("status", &T::status),
      field("tool_call_id", &T::tool_call_id),
      field("revision", &T::revision),
  };
};
