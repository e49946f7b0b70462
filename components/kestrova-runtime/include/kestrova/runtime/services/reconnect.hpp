#pragma once

// The progress of a run whose engine reconnects to the model service, kept
// in memory per run and shown on the run when the front end reads a thread.

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/records/conversation.hpp"
#include "kestrova/core/records/reading.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::reconnect {

inline constexpr std::string_view kNoticePrefix = "Reconnecting... ";
inline constexpr std::string_view kProgressText = "正在重新连接";

// "正在重新连接 " and the counter of an engine notice "Reconnecting... A/B"
// (A, B unsigned 64-bit decimals, an optional "+" each); "正在重新连接" for
// anything else.
std::string notice_text(std::string_view message);

// Records (with a notice) or clears (without) the run's progress; publishes a
// revision only when the text changed. A failed revision bump answers the
// store's text and keeps the change.
TextResult<> record_reconnect(ProfileRuntime& runtime, std::string_view run_id,
                              std::optional<std::string_view> notice);

// The thread's snapshot and reading view with their queued and running runs
// decorated with the progress text and the pending recovery.
TextResult<core::Conversation> load_thread_messages(ProfileRuntime& runtime, std::string_view thread_id);
TextResult<core::ReadingOutline> load_reading_view(ProfileRuntime& runtime, std::string_view thread_id);

}  // namespace kestrova::runtime::reconnect
