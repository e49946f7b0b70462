#pragma once

// The agent's questions to the user. A question request is a tool call of
// its run: "request_user_input" when the engine holds its turn for the
// answers (synchronous; each question carries the engine's own id as
// `native_id`), "request_user_input_async" when the turn goes on
// (asynchronous; `native_id` null). Its result is the question record
// {"questions":[{"id","native_id","options","title"}, ...]}, with an id of our
// own for every question, and later "resolved": true once a synchronous
// request has been answered or has ended. An answer is a steer follow-up of
// the asking run whose id is the question's id.
//
// The state of a question is never stored; question_state derives it at
// every read from the answer follow-up, the run and the record.

#include <kestrova/base/json.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/question_tools.hpp>
#include <kestrova/core/records/followup.hpp>
#include <kestrova/core/records/model_profile.hpp>
#include <kestrova/core/records/question_input.hpp>
#include <kestrova/core/records/tool_call.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

inline constexpr std::string_view kSyncQuestionTool = "request_user_input";
// The most question requests one run holds, both forms together.
inline constexpr std::int64_t kQuestionRequestsPerRun = 20;

// Whether `name` is one of the two question tools.
bool is_question_tool(std::string_view name);

// The checks every question request passes before it is recorded, with the
// engine's question ids when it carries them: 1 to 3 questions, one distinct
// id of at most 200 characters per question, titles of at most 2000
// characters, options absent or 1 to 6 distinct ones (after trimming) of at
// most 300 characters. Texts are only checked, never changed.
StoreResult<void> validate_questions(const QuestionsInput& input,
                                     const std::optional<std::vector<std::string>>& engine_ids);

// Adds to every question of the question tool calls among `calls` (other
// calls, and results without a "questions" list, stay as they are) its
// current "status" (the answer follow-up's status; else "open" while the run
// is running and the record is not resolved; else "expired"), "answer",
// "answered_at", "error" and "answer_item_id". Writes nothing. A question
// without a text id fails with "问题记录无效"; a missing run with
// "执行记录不存在".
StoreResult<void> question_state(Connection& connection, std::span<ToolCall> calls);

// The tool calls of the run in the order they were first recorded, with
// question_state applied. With `full` every call is whole; without it every
// call but the two question tools is reduced in SQL: its arguments to
// {"changes","command","target"} ("command" cut to 300 characters,
// "changes" the "path" and "kind" of each element, [] when there are none;
// an element that is not an object gives both null), its result to {}
// (for "open_content" the title and path of structuredContent.target) and
// its error to null. Stored JSON that does not parse fails the read.
StoreResult<std::vector<ToolCall>> tool_calls_for_reading(Connection& connection,
                                                          std::string_view run_id, bool full);

// Copies of the questions of an annotated "questions" list whose status is
// "open", in order; anything but an array gives none.
std::vector<nlohmann::json> open_questions(const nlohmann::json& questions);

}  // namespace kestrova::core

namespace kestrova::core::questions {

// What answering a question answers: the status of its answer follow-up, or
// "expired" when the answer came too late, and the answer prompt.
struct AnswerOutcome {
  std::string status;
  std::string prompt;

  bool operator==(const AnswerOutcome&) const = default;
};

// The follow-up store's enqueue that answers go through (enqueue_followup):
// queues `request` under `profile` with every check of that store and
// answers the stored follow-up.
using EnqueueFollowup =
    std::function<StoreResult<Followup>(Store&, const FollowupRequest&, const ModelProfile&)>;

// "> " and the title with every line feed followed by "> ", then two line
// feeds: what an answer prompt begins with, and how an answer is matched to
// its question.
std::string answer_prefix(std::string_view title);

// Records the question request `call_id` of run `run_id`, made in engine turn
// `engine_turn_id`: synchronous with `engine_ids` (one per question, in
// order), asynchronous without. The arguments are kept as received. The call
// is stored completed, with the question notification and the change
// revision, in one transaction. The same request delivered again (same tool,
// equal arguments as JSON values, for the synchronous form the same engine
// ids) writes nothing.
// Refusals: "问题不属于正在执行的轮次" (the run is not running or in another
// turn), "同一提问标识不能用于不同问题", validate_questions', and
// "本轮问题数量已达上限，请根据已有信息继续" (20 other requests already).
// Arguments that are not a QuestionsInput are StoreError::Json.
StoreResult<void> record_request(Store& store, std::string_view run_id,
                                 std::string_view engine_turn_id, std::string_view call_id,
                                 const nlohmann::json& arguments,
                                 const std::optional<std::vector<std::string>>& engine_ids);

// record_request of the asynchronous form (no engine ids).
StoreResult<void> ask_forwarder(Store& store, std::string_view run_id,
                                std::string_view engine_turn_id, std::string_view call_id,
                                const nlohmann::json& arguments);

// The user's answer to question `question_id` of run `run_id`, trimmed.
// While the run is running and the question not expired, the answer is
// queued through `enqueue` as a steer follow-up of the run (id and client
// request id the question's id, the run's profile and the model selection of
// its submission); an answer given before answers that follow-up's status
// when its prompt is the same, and a late answer answers "expired"; neither
// writes anything.
// Refusals: validate_text's (10000), "问题不存在或不属于此会话",
// "归档会话不能回答问题", "问题记录无效", "此问题已提交其他回答", and enqueue's.
StoreResult<AnswerOutcome> answer(Store& store, std::string_view run_id,
                                  std::string_view question_id, std::string_view answer_text,
                                  const EnqueueFollowup& enqueue);

}  // namespace kestrova::core::questions

template <>
struct kestrova::base::json::Describe<kestrova::core::questions::AnswerOutcome> {
  using T = kestrova::core::questions::AnswerOutcome;
  static constexpr std::string_view name = "AnswerOutcome";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("status", &T::status),
      field("prompt", &T::prompt),
  };
};
