/*
 * Stores the questions a run asks, works out the state of each one for readers, and takes in
 * answers. record_request checks the turn and the input, then writes the questions as the result
 * of a completed tool call. No status is written into that record: question_state derives it at
 * read time from the run, the record's "resolved" member and the follow-up stored under the
 * question's id. answer turns a reply into such a follow-up, so the question id links the
 * question, its answer and the conversation item that delivered it.
 */
#include <kestrova/core/questions.hpp>

#include <kestrova/base/json.hpp>
#include <kestrova/base/json_value.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/notifications.hpp>
#include <kestrova/core/run_continuation.hpp>
#include <kestrova/core/runs.hpp>

#include "question_records.hpp"

#include <array>
#include <set>

namespace kestrova::core {
namespace {

constexpr std::string_view kInvalidRecord = "问题记录无效";
// The most bytes of JSON a tool call's result may hold.
constexpr std::size_t kToolResultLimit = 524288;

std::unexpected<StoreError> refuse(std::string_view text) {
  return std::unexpected(StoreError::message(text));
}

// Runs validate_text for its verdict alone: the text it returns is dropped and a failure is passed
// on.
StoreResult<void> check_text(std::string_view text, std::size_t limit) {
  if (auto valid = validate_text(text, limit); !valid) return std::unexpected(valid.error());
  return {};
}

// The id of the run's conversation item that delivered the answer follow-up
// `followup_id`, if any.
StoreResult<std::optional<std::string>> answer_item_id(Connection& db, std::string_view run_id,
                                                       std::string_view followup_id) {
  // Delivered follow-ups are found by a source id built from the follow-up's id, so question q1 is
  // looked up as "followup/q1".
  return db.query_optional(
      "SELECT id FROM conversation_items WHERE run_id=?1 AND source_id=?2",
      [](const Row& row) { return row.text(0); }, run_id, "followup/" + std::string(followup_id));
}

// Turns an absent value into an explicit JSON null, so the member is present either way.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Adds the answer state to one question in memory. A follow-up, when there is one, decides the
// status whatever `open` says; `open` only chooses between "open" and "expired" for an unanswered
// question. Both paths set the same five members, so readers find one shape.
StoreResult<void> annotate_question(Connection& db, const ToolCall& call, bool open,
                                    nlohmann::json& question) {
  const auto id = question_records::text_member(question, "id");
  if (!id) return refuse(kInvalidRecord);
  auto followup = question_records::answer_followup(db, *id);
  if (!followup) return std::unexpected(std::move(followup.error()));
  auto item = answer_item_id(db, call.run_id, *id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (*followup) {
    question["status"] = (*followup)->status;
    // This is the whole follow-up prompt, with the quoted title in front, not the bare answer.
    question["answer"] = (*followup)->prompt;
    question["answered_at"] = or_null((*followup)->created_at);
    question["error"] = or_null((*followup)->error);
  } else {
    question["status"] = open ? "open" : "expired";
    question["answer"] = nullptr;
    question["answered_at"] = nullptr;
    question["error"] = nullptr;
  }
  question["answer_item_id"] = or_null(*item);
  return {};
}

}  // namespace

bool is_question_tool(std::string_view name) {
  return name == kSyncQuestionTool || name == kAsyncQuestionTool;
}

// Checks a request before it is stored: 1 to 3 questions, valid titles, and 1 to 6 options where
// options are given. Engine ids, when passed, pair with the questions by position, since
// question_record reads them by the same index.
StoreResult<void> validate_questions(const QuestionsInput& input,
                                     const std::optional<std::vector<std::string>>& engine_ids) {
  if (input.questions.empty() || input.questions.size() > 3) {
    return refuse("每次请提出 1 至 3 个问题");
  }
  if (engine_ids) {
    if (engine_ids->size() != input.questions.size()) return refuse("问题标识数量不匹配");
    std::set<std::string_view> seen;
    for (const std::string& id : *engine_ids) {
      if (auto valid = check_text(id, base::text_limits::kEngineId); !valid) return valid;
      // These ids become the keys of the reply in resolve_questions, where a repeated id would let
      // one answer overwrite another.
      if (!seen.insert(id).second) return refuse("问题标识不能重复");
    }
  }
  for (const QuestionInput& question : input.questions) {
    if (auto valid = check_text(question.title, base::text_limits::kGoalUpdate); !valid) {
      return valid;
    }
    // Leaving the options out is allowed, but a list that is present and empty is refused below.
    if (!question.options) continue;
    if (question.options->empty() || question.options->size() > 6) {
      return refuse("选项数量应为 1 至 6 个，或省略选项");
    }
    std::set<std::string_view> seen;
    for (const std::string& option : *question.options) {
      // Duplicates are judged on the text validate_text returns, not on the raw option. The set
      // holds views, so that text has to outlive this iteration.
      auto trimmed = validate_text(option, base::text_limits::kSourceId);
      if (!trimmed) return std::unexpected(std::move(trimmed.error()));
      if (!seen.insert(*trimmed).second) return refuse("选项不能重复");
    }
  }
  return {};
}

// Annotates the question calls of the span in place and skips other tools. Questions count as open
// only while the run is running and the record is not marked resolved; a "resolved" that is
// missing or not a boolean counts as not resolved.
StoreResult<void> question_state(Connection& db, std::span<ToolCall> calls) {
  for (ToolCall& call : calls) {
    if (!is_question_tool(call.name)) continue;
    auto run = load_run_row(db, call.run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    const nlohmann::json* resolved = question_records::member(call.result, "resolved");
    const bool open = run->status == RunStatus::running &&
                      !(resolved != nullptr && resolved->is_boolean() && resolved->get<bool>());
    // This check has to precede the non-const operator[] below, which would add a missing member
    // or throw on a value such as a text or a list.
    if (question_records::questions_list(call.result) == nullptr) continue;
    for (nlohmann::json& question : call.result["questions"]) {
      if (auto done = annotate_question(db, call, open, question); !done) return done;
    }
  }
  return {};
}

// Reads a run's tool calls in stored order. Without `full`, tools other than the two question
// tools are cut down: arguments keep the first 300 characters of the command, the target, and the
// path and kind of each change; an open_content result keeps its target's title and path, other
// results become {}, and errors become null. Question calls stay whole because question_state
// needs the complete record.
StoreResult<std::vector<ToolCall>> tool_calls_for_reading(Connection& db, std::string_view run_id,
                                                          bool full) {
  // Each element of "changes" is looked at only when json_each reports it as
  // an object: json_extract over the bare text of a string element would
  // parse that text as JSON, failing the whole read on an odd tool call.
  auto calls = db.query_all(
      "SELECT run_id,call_id,name,CASE WHEN ?2 OR name IN (?3,?4) THEN arguments ELSE "
      "json_object('command',substr(json_extract(arguments,'$.command'),1,300),"
      "'target',json_extract(arguments,'$.target'),"
      "'changes',(SELECT json_group_array(json_object("
      "'path',CASE WHEN type='object' THEN json_extract(value,'$.path') END,"
      "'kind',CASE WHEN type='object' THEN json_extract(value,'$.kind') END)) "
      "FROM json_each(arguments,'$.changes'))) END,"
      "CASE WHEN ?2 OR name IN (?3,?4) THEN result WHEN name='open_content' THEN "
      "json_object('structuredContent',json_object('target',json_object("
      "'title',json_extract(result,'$.structuredContent.target.title'),"
      "'path',json_extract(result,'$.structuredContent.target.path')))) ELSE '{}' END,"
      "CASE WHEN ?2 OR name IN (?3,?4) THEN error ELSE 'null' END,status "
      "FROM tool_calls WHERE run_id=?1 ORDER BY rowid",
      tool_call_from_row, run_id, full, kAsyncQuestionTool, kSyncQuestionTool);
  if (!calls) return calls;
  if (auto stated = question_state(db, *calls); !stated) return std::unexpected(std::move(stated.error()));
  return calls;
}

// Expects questions that question_state has annotated. A record as stored by question_record has
// no "status", so it would give an empty list, as does a value that is not an array.
std::vector<nlohmann::json> open_questions(const nlohmann::json& questions) {
  std::vector<nlohmann::json> open;
  if (!questions.is_array()) return open;
  for (const nlohmann::json& question : questions) {
    if (question_records::text_member(question, "status") == "open") {
      open.push_back(question);
    }
  }
  return open;
}

namespace questions {
namespace {

// The engine ids a stored record carries (the empty text for a question
// without one); none when it has no "questions" list.
std::optional<std::vector<std::string>> stored_engine_ids(const nlohmann::json& result) {
  const nlohmann::json* questions = question_records::questions_list(result);
  if (questions == nullptr) return std::nullopt;
  std::vector<std::string> ids;
  for (const nlohmann::json& question : *questions) {
    ids.push_back(question_records::text_member(question, "native_id").value_or(std::string()));
  }
  return ids;
}

// Whether the stored call is this very request delivered again.
StoreResult<bool> same_request(const runs::StoredToolCall& stored, std::string_view tool,
                               const nlohmann::json& arguments,
                               const std::optional<std::vector<std::string>>& engine_ids) {
  auto stored_result = question_records::stored_json(stored.result);
  if (!stored_result) return std::unexpected(std::move(stored_result.error()));
  auto stored_arguments = question_records::stored_json(stored.arguments);
  if (!stored_arguments) return std::unexpected(std::move(stored_arguments.error()));
  // Arguments are compared as parsed values, so the spacing of the stored text makes no
  // difference.
  if (stored.name != tool || !base::json::equal(*stored_arguments, arguments)) return false;
  // Without engine ids, the tool and arguments decide alone. With them, the ids must match in
  // order too: stored [a, b] is not the same request as [b, a].
  if (!engine_ids) return true;
  return stored_engine_ids(*stored_result) == engine_ids;
}

// Builds the result to store, one object per question in input order. Each question gets a fresh
// id, which later identifies its answer follow-up, so a repeated request must be recognised before
// this runs: new ids would cut the link to answers already given.
nlohmann::json question_record(const QuestionsInput& input,
                               const std::optional<std::vector<std::string>>& engine_ids) {
  nlohmann::json questions = nlohmann::json::array();
  for (std::size_t i = 0; i < input.questions.size(); ++i) {
    const QuestionInput& question = input.questions[i];
    // Omitted options become an empty list and a missing engine id becomes null, so the four
    // members are present for each question.
    questions.push_back({
        {"id", new_id()},
        {"title", question.title},
        {"options", question.options.value_or(std::vector<std::string>())},
        {"native_id", engine_ids ? nlohmann::json((*engine_ids)[i]) : nlohmann::json(nullptr)},
    });
  }
  return {{"questions", std::move(questions)}};
}

// Stores the completed question call with its tool item, its question
// notification and the change revision, in one transaction.
StoreResult<void> store_question_call(Store& store, const ToolCall& call) {
  const std::string result = base::json::to_string(call.result);
  // The limit applies to serialized bytes and is checked before the transaction starts: exactly
  // 524288 bytes pass, one more is refused.
  if (result.size() > kToolResultLimit) return refuse("工具结果超出保存上限");
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    // An existing row is overwritten only while its status is 'running'; otherwise it keeps its
    // contents. The INSERT names no columns, so the values must follow the table's column order.
    auto written = db.execute(
        "INSERT INTO tool_calls VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(run_id,call_id) DO UPDATE "
        "SET name=excluded.name,arguments=excluded.arguments,result=excluded.result,"
        "error=excluded.error,status=excluded.status WHERE tool_calls.status='running'",
        call.run_id, call.call_id, call.name, base::json::to_string(call.arguments), result,
        base::json::to_string(call.error), call.status);
    if (!written) return std::unexpected(std::move(written.error()));
    if (auto item = ensure_tool_item(db, call); !item) return item;
    if (auto queued = queue_desktop_notification(db, kQuestionNotification, call.run_id,
                                                 call.call_id);
        !queued) {
      return queued;
    }
    return Store::bump_revision(db);
  });
}

// The run's question calls with their states, in the order they were
// recorded; none for a run that an edit replaced (it is no longer part of
// its conversation).
StoreResult<std::vector<ToolCall>> run_question_calls(Connection& db, std::string_view run_id) {
  // The NOT EXISTS clause depends on the run alone, so a replaced run yields no rows and answer
  // then refuses its questions as not found.
  auto rows = db.query_all(
      "SELECT call_id,name,arguments,result,error,status FROM tool_calls WHERE run_id=?1 AND "
      "name IN (?2,?3) AND NOT EXISTS(SELECT 1 FROM thread_edits WHERE "
      "thread_id=(SELECT thread_id FROM runs WHERE id=?1) AND old_run_id=?1) "
      "ORDER BY rowid",
      [](const Row& row) -> StoreResult<std::array<std::string, 6>> {
        std::array<std::string, 6> texts;
        for (int i = 0; i < 6; ++i) {
          auto text = row.text(i);
          if (!text) return std::unexpected(std::move(text.error()));
          texts[static_cast<std::size_t>(i)] = std::move(*text);
        }
        return texts;
      },
      run_id, kSyncQuestionTool, kAsyncQuestionTool);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ToolCall> calls;
  for (auto& texts : *rows) {
    // The texts follow the SELECT: 0 call_id, 1 name, 2 arguments, 3 result, 4 error, 5 status.
    // Texts 2 to 4 are JSON, so their members start empty and the loop below fills them.
    ToolCall call{std::string(run_id), std::move(texts[0]), std::move(texts[1]), {}, {}, {},
                  std::move(texts[5])};
    for (auto [text, value] : {std::pair{&texts[2], &call.arguments},
                               std::pair{&texts[3], &call.result}, std::pair{&texts[4], &call.error}}) {
      // One text that does not parse fails the read of the whole run, not just of this call.
      auto parsed = question_records::stored_json(*text);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      *value = std::move(*parsed);
    }
    calls.push_back(std::move(call));
  }
  // answer relies on the status set here to recognise an expired question.
  if (auto states = question_state(db, calls); !states) return std::unexpected(states.error());
  return calls;
}

// The first question with the id among the calls, annotated.
std::optional<nlohmann::json> find_question(const std::vector<ToolCall>& calls,
                                            std::string_view question_id) {
  for (const ToolCall& call : calls) {
    const nlohmann::json* questions = question_records::questions_list(call.result);
    if (questions == nullptr) continue;
    for (const nlohmann::json& question : *questions) {
      if (question_records::text_member(question, "id") == question_id) return question;
    }
  }
  return std::nullopt;
}

}  // namespace

// Quotes the title, with "> " before each line and a blank line at the end: "A\nB" gives "> A\n>
// B\n\n". resolve_questions rebuilds this prefix to split the answer off again, so after a change
// of format it would refuse the answers already stored.
std::string answer_prefix(std::string_view title) {
  std::string prefix = "> ";
  for (const char c : title) {
    prefix += c;
    if (c == '\n') prefix += "> ";
  }
  prefix += "\n\n";
  return prefix;
}

// Records one question request of the current turn. Whether `engine_ids` is present also picks the
// tool: sync with ids, async without. A repeat is settled before validation and the count, so a
// stored request that arrives again succeeds even when the run has reached its limit.
StoreResult<void> record_request(Store& store, std::string_view run_id,
                                 std::string_view engine_turn_id, std::string_view call_id,
                                 const nlohmann::json& arguments,
                                 const std::optional<std::vector<std::string>>& engine_ids) {
  constexpr std::string_view kNotThisTurn = "问题不属于正在执行的轮次";
  const std::string_view tool = engine_ids ? kSyncQuestionTool : kAsyncQuestionTool;
  Connection& db = store.connection();
  auto turn = current_engine_turn(db, run_id);
  if (!turn) return std::unexpected(std::move(turn.error()));
  // Having no current turn and naming another turn lead to the same refusal.
  if (!*turn || **turn != engine_turn_id) return refuse(kNotThisTurn);
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != RunStatus::running) return refuse(kNotThisTurn);

  auto stored = runs::question_call(db, run_id, call_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto same = same_request(**stored, tool, arguments, engine_ids);
    if (!same) return std::unexpected(std::move(same.error()));
    if (*same) return {};
    // A call id stays bound to its first content; reusing it for other questions is an error, not
    // an update.
    return refuse("同一提问标识不能用于不同问题");
  }

  auto input = base::json::from_value<QuestionsInput>(arguments);
  if (!input) return std::unexpected(StoreError::json(input.error().text()));
  if (auto valid = validate_questions(*input, engine_ids); !valid) return valid;
  // Both question tools count towards one limit. The call's own id is left out, so only other
  // calls are counted.
  auto others = db.query_row(
      "SELECT COUNT(*) FROM tool_calls WHERE run_id=?1 AND name IN (?2,?4) AND call_id!=?3",
      [](const Row& row) { return row.integer(0); }, run_id, kAsyncQuestionTool, call_id,
      kSyncQuestionTool);
  if (!others) return std::unexpected(std::move(others.error()));
  if (*others >= kQuestionRequestsPerRun) return refuse("本轮问题数量已达上限，请根据已有信息继续");

  // The call is stored as completed while its questions are still unanswered, because the answers
  // live in follow-ups and not in this row.
  const ToolCall call{std::string(run_id), std::string(call_id), std::string(tool), arguments,
                      question_record(*input, engine_ids), nullptr, "completed"};
  return store_question_call(store, call);
}

// Passing no engine ids makes this an async question call whose questions have a null native_id;
// resolve_questions looks up sync calls only.
StoreResult<void> ask_forwarder(Store& store, std::string_view run_id,
                                std::string_view engine_turn_id, std::string_view call_id,
                                const nlohmann::json& arguments) {
  return record_request(store, run_id, engine_turn_id, call_id, arguments, std::nullopt);
}

// Submits an answer to one question of the run. Sending the same answer again returns the stored
// follow-up's status without enqueuing, a different answer is refused, and a question that can no
// longer be answered gives the outcome "expired" rather than an error.
StoreResult<AnswerOutcome> answer(Store& store, std::string_view run_id,
                                  std::string_view question_id, std::string_view answer_text,
                                  const EnqueueFollowup& enqueue) {
  auto trimmed = validate_text(answer_text, base::text_limits::kAnswer);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  Connection& db = store.connection();
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  auto thread = load_thread(db, run->thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  auto calls = run_question_calls(db, run_id);
  if (!calls) return std::unexpected(std::move(calls.error()));

  const auto question = find_question(*calls, question_id);
  if (!question) return refuse("问题不存在或不属于此会话");
  if (thread->archived) return refuse("归档会话不能回答问题");
  const auto title = question_records::text_member(*question, "title");
  if (!title) return refuse(kInvalidRecord);
  const std::string prompt = answer_prefix(*title) + std::string(*trimmed);

  // This lookup comes before the expiry check, so repeating an accepted answer still reports the
  // follow-up's own status after the run has ended.
  auto earlier = question_records::answer_followup(db, question_id);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier) {
    if ((*earlier)->prompt != prompt) return refuse("此问题已提交其他回答");
    return AnswerOutcome{(*earlier)->status, prompt};
  }
  // The annotated status covers the case the run status misses: a call already resolved while its
  // run is still running.
  if (run->status != RunStatus::running || question_records::text_member(*question, "status") == "expired") {
    return AnswerOutcome{"expired", prompt};
  }

  auto selection = submission_for_run(db, run_id);
  if (!selection) return std::unexpected(std::move(selection.error()));
  ComposerRequest request;
  // The question id travels as the request id because answer_followup finds an answer by that id.
  // Both the repeat check above and resolve_questions depend on the follow-up being stored under
  // it.
  request.client_request_id = std::string(question_id);
  request.thread_id = run->thread_id;
  request.workspace_id = thread->workspace_id;
  request.prompt = prompt;
  request.selection = std::move(*selection);
  auto queued = enqueue(store, FollowupRequest{std::move(request), run->id, FollowupMode::steer},
                        run->profile);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // The status is the one enqueue reports; "pending" is not assumed.
  return AnswerOutcome{queued->status, prompt};
}

}  // namespace questions
}  // namespace kestrova::core
