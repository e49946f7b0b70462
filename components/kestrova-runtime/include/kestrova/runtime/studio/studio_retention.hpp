#pragma once

// Retention of the profile's research project: the work area of a thread
// idle for 30 days is swept into the project's clean-up area, a session that
// still names a run which has ended is brought up to date, and pending
// reviews and updates older than 30 days are compacted. Nothing is touched
// while any run of the profile is queued, running or cancelling. The pass
// records its outcome in "state/retention.json" of the research root.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::studio_retention {

inline constexpr std::string_view kRetentionFile = "state/retention.json";

// Decides for the session of `thread` at `now_ms`: an active run of the
// thread (other than `leave_out`) keeps it as it is; a recorded active run
// that has ended is cleared (the idle time starts now); a session idle for
// the retention age is swept. The caller holds the studio work lock; the
// store is held from the active-run check to the end.
core::TextResult<> prune_session(ProfileRuntime& runtime, std::string_view thread, std::uint64_t now_ms,
                                 std::optional<std::string_view> leave_out);

// The whole pass at `now_ms`, under the studio work lock. Without a
// configured managed git it does nothing. Failures of single sessions and
// pending items do not stop it; they are answered joined by line feeds, and
// written redacted into the record.
core::TextResult<> apply_retention(ProfileRuntime& runtime, std::uint64_t now_ms);

}  // namespace kestrova::runtime::studio_retention
