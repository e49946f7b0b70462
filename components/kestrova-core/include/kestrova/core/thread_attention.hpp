#pragma once

// Which threads need the user: for every live, unarchived thread that has a
// run, whether its latest run (the newest that no edit replaced) waits for an
// answer to a question, or has ended and not been read yet.

#include <kestrova/core/question_tools.hpp>
#include <kestrova/core/records/thread.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <string_view>
#include <vector>

namespace kestrova::core {

// The two question tools whose open questions make a running run wait: this
// one and kAsyncQuestionTool (question_tools.hpp).
inline constexpr std::string_view kQuestionTool = "request_user_input";

// One entry per such thread, in no particular order. `needs_input`: the
// latest run is running and a question tool call of it has a result not
// marked resolved whose questions include one that no follow-up answers yet
// (an answer becomes a follow-up with the question's id). `unread`: the
// latest run has ended and no read receipt of the thread names it. Only reads.
StoreResult<std::vector<ThreadAttention>> thread_attention_states(Connection& connection);
// The same entries appended to `states` (whose capacity the caller may have
// reserved); on a failure `states` is left as it was.
StoreResult<void> thread_attention_states_into(Connection& connection,
                                              std::vector<ThreadAttention>& states);

}  // namespace kestrova::core
