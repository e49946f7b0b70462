#pragma once

// Public message events: the agent's messages and reasoning summaries of the
// running turn, kept as one buffer each (turn_state.hpp) and written to the
// conversation store as items of kind "message" or "summary", "streaming"
// until the engine completes them. Deltas only append in memory (a new
// buffer's first delta is written at once); the turn's flush writes what
// they changed (native_events::flush_pending).
//
// Runs on the turn's task. The store mutex is held around the one store call
// of a write; the revision is published after it is released, and only when
// the store reports a change.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/turn/turn_state.hpp"

namespace kestrova::runtime::public_events {

// The most bytes a delta may bring one buffer to.
inline constexpr std::size_t kBufferLimit = 524288;
inline constexpr std::string_view kReplyTooLarge = "回复超出保存上限";
inline constexpr std::string_view kMessagePrefix = "message/";
inline constexpr std::string_view kSummaryPrefix = "summary/";

// Applies an item notification of the turn ("item/started", "item/completed"
// of agent messages and reasoning, and the message and summary deltas) to
// the buffers, writing what it completes or creates. Other notifications and
// malformed ones change nothing.
TextResult<> apply_public_event(PublicItems& items, ProfileRuntime& runtime, std::string_view run_id,
                                std::string_view turn_id, std::string_view method, const nlohmann::json& params);

// Appends `delta` to the buffer `key` (created with `kind` when new); a new
// buffer is written at once, a completed one ignores the delta. Fails with
// kReplyTooLarge, leaving the buffer as it was, when the buffer would pass
// kBufferLimit bytes.
TextResult<> append_delta(PublicItems& items, ProfileRuntime& runtime, std::string_view run_id,
                          std::string_view turn_id, const std::string& key, std::string_view kind,
                          std::string_view delta);

// Writes the buffer as the conversation item "<turn id>/<key>" of the run,
// its text redacted, and clears `pending`; a store error keeps `pending` and
// answers the store's text.
TextResult<> write_item(ProfileRuntime& runtime, std::string_view run_id, std::string_view turn_id,
                        std::string_view key, PublicItem& item);

// The keys `prefix` followed by an unsigned decimal (an optional leading "+"
// accepted), with that number, in ascending order of the number.
std::vector<std::pair<std::string, std::uint64_t>> summary_parts(const PublicItems& items,
                                                                 std::string_view prefix);

}  // namespace kestrova::runtime::public_events
