#pragma once

// The outline view of a thread's reading pane: its outline entries (frozen
// runs first), and the light conversation state the pane needs beside them:
// the thread, its newest run with that run's question calls, the goals
// (frozen ones first), the goal sources among the entries, the unfinished
// follow-ups, the change revision and, for a fork, where it came from.
// Only reads, without a transaction; the caller holds the store.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/conversation.hpp>
#include <kestrova/core/records/reading.hpp>
#include <kestrova/core/records/run.hpp>
#include <kestrova/core/store_error.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core::reading {

// The outline view of the live thread `thread_id` ("会话不存在" otherwise).
// The state's `runs` holds only the run of the last entry (from its frozen
// text, or loaded live: "执行记录不存在"), and its `tools` the question calls
// of that run, whole, when it is a run of the thread itself; `messages` and
// `items` stay empty. Stored texts that do not read are StoreError::Json.
StoreResult<ReadingOutline> load_frozen_view(Store& store, std::string_view thread_id);

// The newest run of load_frozen_view's state; none for a thread without
// runs.
StoreResult<std::optional<Run>> load_frozen_view_entry(Store& store, std::string_view thread_id);

// Where the fork came from: the parent, its current title (`parent_title`,
// recorded at the fork, when the parent no longer loads) and the number of
// inherited messages still shown, those of the entries whose run is frozen.
ConversationOrigin fork_origin(Store& store, const std::vector<ReadingEntry>& entries,
                               const std::set<std::string>& frozen_run_ids,
                               std::string_view parent_id, std::string_view parent_title);

// The text of the goals frozen with the fork `thread_id`; none when it has
// no such row.
StoreResult<std::optional<std::string>> frozen_goals(Store& store, std::string_view thread_id);

}  // namespace kestrova::core::reading
