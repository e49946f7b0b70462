#pragma once

// The agent's questions to the user, as far as the conversation records them
// outside the tool endpoint: questions carried by an engine agent-message
// item for asynchronous delivery, and the user's answer to any recorded
// question, synchronous or asynchronous. The tool's own questions go through
// the questions plane (tools/questions_plane.hpp). An answer becomes a steer
// follow-up of the asking run whose id is the question's id; it never
// reaches the agent as a tool result.

#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::questions {

inline constexpr std::string_view kItemWithoutId = "提问事件缺少标识";
// The call id of an item's questions is this prefix and the item's id.
inline constexpr std::string_view kItemCallPrefix = "agent-question/";

// Records the questions of an engine item of run `run_id` in engine turn
// `turn_id`: true when the item is a question item (an "agentMessage" with
// `delivery` "async" and `questions`), which is then not an ordinary agent
// message; the questions are recorded, redacted, only while the run is
// running. False for any other item. The engine reports an item twice (start
// and completion); the second report changes nothing.
TextResult<bool> register_questions(ProfileRuntime& runtime, std::string_view run_id, std::string_view turn_id,
                                    const nlohmann::json& item);

// The user's answer (the command `question_answer`): checked like a follow-up
// send, redacted, and recorded by the question store. Answers the store's
// object {"status": the answer follow-up's state or "expired", "prompt": the
// answer text} and wakes the running turn.
TextResult<nlohmann::json> answer_question(ProfileRuntime& runtime, std::string_view run_id,
                                           std::string_view question_id, std::string_view answer);

}  // namespace kestrova::runtime::questions
