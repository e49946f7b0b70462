#pragma once

// The state of one engine turn, owned by the turn's task from the turn's
// start to its end and used without locks: the turn's identity, the notice
// the run ends with, the buffers of the streamed messages and summaries, the
// native calls (commands, file changes, compactions) with their unsaved
// output, and the synchronous questions still open on the engine. Nothing of
// it outlives the turn except what its writers stored.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "kestrova/core/records/tool_call.hpp"
#include "kestrova/runtime/conversation/synchronous_questions.hpp"

namespace kestrova::runtime::public_events {

// One streamed message or reasoning summary part of the turn, as far as the
// engine has sent it. `text` is unredacted; it is redacted on every write.
struct PublicItem {
  std::string text;
  std::string kind;                  // "message" or "summary", fixed at creation
  std::optional<std::string> phase;  // "final_answer" or "commentary"; messages only
  bool completed = false;            // the engine completed it; it never changes again
  bool pending = false;              // the text changed since its last write
};

// Buffers by key, in byte order of the key: "message/<item id>" and
// "summary/<item id>/<part index>". Buffers are never removed during a turn.
using PublicItems = std::map<std::string, PublicItem>;

}  // namespace kestrova::runtime::public_events

namespace kestrova::runtime::native_events {

// The turn's native calls by engine item id: the last stored (redacted)
// record of each, with output that arrived since appended in memory. `dirty`
// holds, in byte order, the ids whose record changed since it was stored;
// every id in it has an entry in `calls`.
struct NativeCalls {
  std::unordered_map<std::string, core::ToolCall> calls;
  std::set<std::string> dirty;
};

}  // namespace kestrova::runtime::native_events

namespace kestrova::runtime::execute {

struct TurnState {
  // A new turn's state: no notice, not refused, everything else empty.
  TurnState(std::string run_id, std::string thread_id, std::string turn_id)
      : run_id(std::move(run_id)), thread_id(std::move(thread_id)), turn_id(std::move(turn_id)) {}

  const std::string run_id;
  const std::string thread_id;  // the engine thread
  const std::string turn_id;    // the engine turn
  // The (redacted) text the run ends with: the engine's last error, or the
  // notice of a declined engine request, whichever came last.
  std::optional<std::string> notice;
  // Set by the turn loop once it declined an engine request: a completed
  // turn then ends failed.
  bool refused = false;
  native_events::NativeCalls native;
  // The synchronous questions put to the user and not yet seen resolved.
  synchronous_questions::PendingQuestions pending_questions;
  public_events::PublicItems public_items;
};

}  // namespace kestrova::runtime::execute
