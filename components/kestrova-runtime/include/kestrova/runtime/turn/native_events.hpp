#pragma once

// Native execution events: the commands, file changes and context
// compactions the engine performs by itself, each stored as one tool call of
// the run (named after the item type) with its conversation item. A
// command's live output is appended in memory, capped at kOutputLimit bytes,
// and reaches the store through the turn's flush, which the turn loop runs
// before every event that is not a delta, on its timer and at its end.
// Also maps the engine's end of the turn to the run's final status.
//
// Runs on the turn's task. The store mutex is held around each single store
// call; the revision is published after it is released.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/core/records/run.hpp"
#include "kestrova/core/records/tool_call.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/turn/turn_state.hpp"

namespace kestrova::runtime::native_events {

inline constexpr std::size_t kOutputLimit = 65536;   // output, command and working directory, in bytes
inline constexpr std::size_t kChangeLimit = 16;      // file change summaries kept
inline constexpr std::size_t kPathLimit = 1024;      // characters of a changed path
inline constexpr std::size_t kDiffLimit = 4096;      // characters of a diff
inline constexpr std::string_view kCommandWithoutId = "执行记录缺少标识";
inline constexpr std::string_view kCompactionWithoutId = "上下文压缩事件缺少标识";
inline constexpr std::string_view kUnknownTurnStatus = "引擎返回未知终态";

// Applies "item/started" or "item/completed" of a native item (stored at
// once, unless the call is already finished) or an output delta (in memory
// only). Other item types and deltas of untracked or finished calls change
// nothing.
TextResult<> apply_native_event(NativeCalls& calls, ProfileRuntime& runtime, std::string_view run_id,
                                std::string_view method, const nlohmann::json& params);

// Stores `call` redacted and makes the redacted record the item's entry,
// no longer dirty; then publishes the revision. A store error leaves `calls`
// as it was and answers the store's text.
TextResult<> save_call(NativeCalls& calls, ProfileRuntime& runtime, core::ToolCall call);

// Writes every pending public buffer (in key order), then every dirty native
// call (in id order); the first error ends it and what was not written stays
// marked. Nothing marked: no store call at all.
TextResult<> flush_pending(execute::TurnState& state, ProfileRuntime& runtime);

// The run's status for the engine's "turn/completed" params: the turn's
// error (redacted) becomes the notice; "completed" is succeeded (failed once
// the turn declined a request), "failed" failed, "interrupted" cancelled,
// anything else kUnknownTurnStatus.
TextResult<core::RunStatus> turn_outcome(execute::TurnState& state, ProfileRuntime& runtime,
                                         const nlohmann::json& params);

// One entry of a file change's `changes`: {"diff", "kind", "path"} with the
// path and diff cut to their character limits and the kind's `type`.
nlohmann::json summarize_change(const nlohmann::json& change);

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary.
std::string_view cut_to_bytes(std::string_view text, std::size_t limit);

}  // namespace kestrova::runtime::native_events
