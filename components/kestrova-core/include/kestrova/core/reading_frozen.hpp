#pragma once

// The frozen reading view of a forked thread: the parent's history as it was
// at the fork, kept under the fork so that later changes of the parent (new
// runs, edits, renaming, deletion) never reach the fork's reading view.
//
// Per inherited run one row of `reading_frozen` holds, as JSON texts, its
// outline entry, its page form and its complete chunk, at the fixed version
// 1 and with its position in the parent's history as `ordinal` (0 first);
// one row of `reading_frozen_meta` holds the parent's goals. The rows are
// written once, by the fork inside its transaction or by the back-fill when
// the database opens, and go with their thread.

#include <kestrova/core/records/conversation.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <string_view>

namespace kestrova::core::reading_frozen {

// Writes the frozen rows of the fork `thread_id` from the parent's
// `history`: the goals row (also for a history without runs), then one row
// per run in history order ("INSERT OR REPLACE", so freezing the same run
// again replaces its row). Opens no transaction: the caller runs it inside
// its own and rolls that back on an error, which ends the writing at once.
StoreResult<void> freeze_history(Connection& connection, std::string_view thread_id,
                                 const Conversation& history);

// Freezes, in one transaction, every fork that has no frozen row yet and
// whose history lists at least one run. A history that does not read as a
// conversation is skipped and its fork stays without frozen rows, so that
// one damaged fork leaves the database usable; any other failure rolls the
// whole back-fill back and is answered. Run by Store::open right after the
// migration; an open that finds nothing to do writes nothing.
StoreResult<void> backfill(Connection& connection);

}  // namespace kestrova::core::reading_frozen
