#pragma once

// Runs: the one column list every whole-run read selects, its row mapping,
// loading a run by id, the numbering of a thread's messages and the
// identifiers of new rows; and the life of a run: created queued with its
// two messages, running once its engine turn is linked, its tool calls
// recorded, cancelled or finished with a terminal status.
//
// A terminal status is final: every writer here answers false (or the
// unchanged status) for a terminal run and writes nothing. Each writer that
// changes what the front end shows raises the change revision exactly once,
// inside its own transaction or savepoint; a writer that finds nothing to
// change leaves it alone.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/model_profile.hpp>
#include <kestrova/core/records/message.hpp>
#include <kestrova/core/records/model_selection.hpp>
#include <kestrova/core/records/run.hpp>
#include <kestrova/core/records/tool_call.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// Spliced after "SELECT " by every query that reads whole runs; run_from_row
// maps its columns by position.
inline constexpr std::string_view RUN_COLUMNS =
    "id,thread_id,client_request_id,status,profile,prompt,error,retry_of,created_at,"
    "content_schema,finished_at";

// A row selected with RUN_COLUMNS as a Run; `reconnecting` and `recovery`
// stay absent. A status that is not one of the seven spellings (column 3) or
// a profile the ModelProfile reader refuses (column 4) is a conversion
// failure of that column, a StoreError::Sqlite carrying the reader's error.
StoreResult<Run> run_from_row(const Row& row);

// A row of "id,run_id,role,content,partial" of `messages` as a Message.
StoreResult<Message> message_from_row(const Row& row);
// The same, read into `message` in place (for Connection::query_into).
StoreResult<void> read_message_row(const Row& row, Message& message);

// A row of "run_id,call_id,name,arguments,result,error,status" of
// `tool_calls` as a ToolCall; the three JSON columns are parsed into free
// values, and text that does not parse is a conversion failure of its column.
StoreResult<ToolCall> tool_call_from_row(const Row& row);
// The same, read into `call` in place (for Connection::query_into).
StoreResult<void> read_tool_call_row(const Row& row, ToolCall& call);

// The run `run_id`, read on `connection` (inside the caller's transaction
// when one is open). No such run is StoreError::Message "执行记录不存在".
StoreResult<Run> load_run_row(Connection& connection, std::string_view run_id);

// The retry check of a new run in `thread_id`: with no `retry_of` it passes;
// otherwise that run must exist ("执行记录不存在"), belong to `thread_id` and
// have ended failed, cancelled or interrupted
// ("只能重试本会话中失败、取消或中断的执行").
StoreResult<void> check_retry_target(Connection& connection, std::string_view thread_id,
                                     const std::optional<std::string>& retry_of);

// The number the next message of `thread_id` takes: one above the highest
// sequence of its messages, 1 for a thread without messages. Run it inside
// the transaction that inserts the messages.
StoreResult<std::int64_t> next_message_sequence(Connection& connection, std::string_view thread_id);

// A new random version-4 UUID in lower-case hyphenated text (36 characters):
// the id of every new run, message, conversation item and attachment.
std::string new_id();

// Limits of the texts a run takes, in characters.
inline constexpr std::size_t kPromptLimit = 16000;
inline constexpr std::size_t kClientRequestIdLimit = 100;
inline constexpr std::size_t kEngineIdLimit = 200;  // engine thread, turn and call ids, versions
// The most bytes the JSON text of one tool call may take.
inline constexpr std::size_t kToolCallJsonLimit = 524288;

// The error of a run that shutdown ends while its outcome is unknown.
inline constexpr std::string_view kShutdownInterruptedError = "关闭时未能确认执行终态，未自动重跑";

// Refusals the follow-up store builds from.
inline constexpr std::string_view kNoSteerableRunMessage = "当前会话没有可引导的运行";
inline constexpr std::string_view kFollowupMissingMessage = "跟进消息不存在";
inline constexpr std::string_view kMessageBodyMissingMessage = "缺少消息正文";
inline constexpr std::string_view kTurnEndedDraftKeptMessage = "本轮已结束，草稿已保留，请再次发送";
inline constexpr std::string_view kFollowupSaveFailedMessage = "跟进消息保存失败";

// What create_run is asked for; the model profile comes beside it.
struct NewRun {
  std::string thread_id;
  std::string client_request_id;  // checked at 100 characters, kept as given
  std::string prompt;             // checked at 16000 characters, kept trimmed
  std::optional<std::string> retry_of;
};

// The run of a create_run, and whether this call inserted it (false: an
// earlier call with the same request did).
struct CreatedRun {
  Run run;
  bool created = false;

  bool operator==(const CreatedRun&) const = default;
};

// Creates the queued run of `request` in its thread with the user message
// (the trimmed prompt) and the empty partial assistant message at the next two
// sequences of the thread, a copy of the workspace's directories when the
// thread belongs to a project, a goal run when the thread's goal is active,
// and the thread's title from the prompt when this is its first message and
// its title is still pending. Everything is written in one savepoint, so it
// nests inside the caller's transaction or savepoint and a failure leaves
// nothing behind.
// A repeated request (same thread and client request id, same trimmed
// prompt, `retry_of` and profile) answers the stored run with created =
// false and writes nothing; the same id with other content is
// "同一请求标识不能用于不同内容". Other refusals, in order: validate_text's,
// "会话不存在", "工作区不存在或已归档", "请先恢复已归档会话",
// "本会话已有研究正在执行，请追加消息、停止或等待完成", and check_retry_target's.
StoreResult<CreatedRun> create_run(Connection& connection, const NewRun& request,
                                   const ModelProfile& profile);

// Asks the run to stop and answers its status afterwards. A running run
// becomes 'cancelling' and its turn ends it. A queued run has no turn that
// could end it, so it is finished 'cancelled' at once, as finish_run would
// (no notification); the caller then settles what follows the end of a run,
// as after a turn. Any other status is answered unchanged, writing nothing.
StoreResult<RunStatus> request_cancel_run(Store& store, std::string_view run_id);

// Ends an active run with the terminal `status` and `error`: its running tool
// calls and streaming items become 'interrupted', its assistant message stays
// partial unless it succeeded, and a "turn" notification is queued unless the
// run ended cancelled or was being cancelled. 'succeeded' must pass
// ensure_run_can_succeed first. Answers whether the status changed; a run
// that is terminal already answers false. Refusals: "结束执行需要明确终态"
// for an active `status`, "执行记录不存在", and ensure_run_can_succeed's.
// Goals, goal runs and follow-ups are left to the caller.
StoreResult<bool> finish_run(Store& store, std::string_view run_id, RunStatus status,
                             const std::optional<std::string>& error);

// Links the run to its engine turn (the binding of the run's thread must
// exist) and makes a queued run running; a cancelling run stays cancelling.
// Answers true when the link was written; false for a terminal run or a
// link to this same turn. A link to another turn is
// "同一研究不能关联不同的引擎执行"; a turn already linked to another run of
// the thread fails in the database.
StoreResult<bool> record_run_turn(Store& store, std::string_view run_id,
                                  std::string_view engine_turn_id);

// Stores the tool call, or updates it while its stored row is still
// 'running', together with its conversation item; a completed question call
// without error also queues a "question" notification. Answers whether the
// row changed; false (nothing written, no revision) for a terminal run or a
// call that is final already. Refusals: validate_text's for the call id,
// "工具状态无效" for a status other than running, completed, failed,
// cancelled or interrupted, "工具结果超出保存上限" when the call's JSON text
// is longer than kToolCallJsonLimit bytes, "执行记录不存在".
StoreResult<bool> record_tool_call(Store& store, const ToolCall& call);

// The model selection of the run's stored submission; none when the run has
// no submission or its submission none. A payload that does not read is
// StoreError::Json.
StoreResult<std::optional<ModelSelection>> submission_for_run(Connection& connection,
                                                              std::string_view run_id);

}  // namespace kestrova::core

// The small queries of runs and tool calls that the question and follow-up
// stores share.
namespace kestrova::core::runs {

// The stored name, arguments and result texts of a tool call.
struct StoredToolCall {
  std::string name;
  std::string arguments;
  std::string result;

  bool operator==(const StoredToolCall&) const = default;
};

// The call `call_id` of the run as stored; none when there is no such call.
StoreResult<std::optional<StoredToolCall>> question_call(Connection& connection,
                                                         std::string_view run_id,
                                                         std::string_view call_id);

// How many calls of the run other than `call_id` are named `first_tool` or
// `second_tool` (the two question tools).
StoreResult<std::int64_t> count_other_question_calls(Connection& connection,
                                                     std::string_view run_id,
                                                     std::string_view call_id,
                                                     std::string_view first_tool,
                                                     std::string_view second_tool);

// Whether any run of any thread carries `client_request_id`.
StoreResult<bool> client_request_exists(Connection& connection, std::string_view client_request_id);

// The loaded run when it belongs to `thread_id` and is queued or running;
// none otherwise, a failed load included.
std::optional<Run> steerable_run(StoreResult<Run> loaded, std::string_view thread_id);

}  // namespace kestrova::core::runs
