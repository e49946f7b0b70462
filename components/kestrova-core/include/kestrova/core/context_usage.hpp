#pragma once

// Context usage: how much of the model's context window a run's conversation
// fills, as the engine last reported it, one record per run. The composer
// shows the usage of the thread's newest run.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/context_usage.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova::core {

// The usage of the newest run of the live thread (by creation time, then by
// insertion); none while that run has none, whatever older runs have.
// "会话不存在" for a missing or deleted thread; a stored record that does not
// read is StoreError::Json.
StoreResult<std::optional<ContextUsage>> latest_context_usage(Store& store,
                                                              std::string_view thread_id);

// Replaces the run's usage with `used_tokens` of `context_window` (a window
// of 0 is stored as none), naming the model of the run's profile, with the
// change revision. A terminal run keeps what it has and nothing is written;
// an unknown run is "执行记录不存在".
StoreResult<void> save_context_usage(Store& store, std::string_view run_id,
                                     std::uint64_t used_tokens,
                                     std::optional<std::uint64_t> context_window);

}  // namespace kestrova::core
