#pragma once

// The conversation snapshot: everything the thread view shows, read in one
// call; and whether a predicted next message may be offered after a run.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/conversation.hpp>
#include <kestrova/core/store_error.hpp>

#include <string_view>

namespace kestrova::core {

// The snapshot of the live thread `thread_id` ("会话不存在" otherwise), in this
// order: the thread, its messages by sequence without the user messages of
// goal-continuation runs, its runs and their tool calls in creation order,
// its goals, its unfinished follow-ups, the change revision and its items;
// then the history of a copied thread is put in front (thread_fork_origin),
// runs replaced by edits go with everything of theirs (edited_run_ids), the
// goal sources are looked up over the remaining runs and the question tool
// calls get the state of their questions. Only reads; any failure fails the
// whole load.
StoreResult<Conversation> load_conversation(Store& store, std::string_view thread_id);

// Whether a composer prediction may be offered for `run_id`: the thread loads
// (its failure is the error) and is not archived, its workspace passes the
// workspace check, the run is the thread's newest, it succeeded without an
// error text, no follow-up of the thread is unfinished and no goal of it is
// active, paused or blocked. Only reads.
StoreResult<bool> prediction_context(Store& store, std::string_view thread_id,
                                     std::string_view run_id);

}  // namespace kestrova::core
