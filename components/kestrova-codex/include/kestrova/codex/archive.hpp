#pragma once

// The engine's side of deleting an archived thread for good: "thread/delete"
// on an engine started for the thread's engine home.

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/codex/engine_result.hpp"

namespace kestrova::codex {

class CodexEngine;

namespace archive {

inline constexpr std::string_view kNoRolloutPrefix = "no rollout found for thread id ";
inline constexpr std::string_view kForkedHistoryPrefix = "cannot delete thread ";
inline constexpr std::string_view kForkedHistorySuffix = ": forked history still references it";

enum class ThreadDeletion {
  deleted,           // gone, also when the engine no longer had it
  still_referenced,  // kept by the engine because a fork's history needs it
};

// Sends "thread/delete" with {"threadId": engine_thread_id} on an
// initialised engine. The two -32600 answers of an engine thread it cannot
// delete are outcomes ("no rollout found for thread id <id>": deleted;
// "cannot delete thread <id>: forked history still references it": still
// referenced); every other answer and failure is the error.
base::Awaitable<EngineResult<ThreadDeletion>> delete_thread(CodexEngine& engine, std::string engine_thread_id);

// Whether `error` is the engine's answer that it keeps no history of `engine_thread_id` at all:
// the -32600 "no rollout found for thread id <id>", to "thread/delete" or to "thread/resume". Pure.
bool is_no_rollout(const AgentError& error, std::string_view engine_thread_id);

// How an error answer of "thread/delete" for `engine_thread_id` reads as an
// outcome; none for an error that is not one of the two. Pure.
std::optional<ThreadDeletion> deletion_from_error(const AgentError& error, std::string_view engine_thread_id);

}  // namespace archive
}  // namespace kestrova::codex
