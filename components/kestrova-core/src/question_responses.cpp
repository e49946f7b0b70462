/*
 * Builds the reply to a synchronous question call once each of its questions has an answer
 * waiting. resolve_questions checks the run and the stored call, collects one pending follow-up
 * per question, then marks those follow-ups as 'sending' in one transaction before it returns the
 * answers. An empty reply means there is nothing to hand over now: the run is not running, the
 * call is already resolved, or an answer is not pending. A malformed record is an error instead.
 */
#include <kestrova/core/question_responses.hpp>

#include <kestrova/core/questions.hpp>
#include <kestrova/core/runs.hpp>

#include "question_records.hpp"

#include <string>
#include <vector>

namespace kestrova::core::question_responses {
namespace {

constexpr std::string_view kInvalidRecord = "问题记录无效";

std::unexpected<StoreError> refuse(std::string_view text) {
  return std::unexpected(StoreError::message(text));
}

}  // namespace

StoreResult<std::optional<nlohmann::json>> resolve_questions(Store& store, std::string_view run_id,
                                                             std::string_view call_id) {
  using Reply = std::optional<nlohmann::json>;
  Connection& db = store.connection();
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != RunStatus::running) return Reply();

  auto stored = db.query_optional(
      "SELECT result FROM tool_calls WHERE run_id=?1 AND call_id=?2 AND name=?3",
      [](const Row& row) { return row.json_text(0); }, run_id, call_id, kSyncQuestionTool);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return refuse("同步问题不存在");
  auto result = question_records::stored_json(**stored);
  if (!result) return std::unexpected(std::move(result.error()));
  const nlohmann::json* resolved = question_records::member(*result, "resolved");
  if (resolved != nullptr && resolved->is_boolean() && resolved->get<bool>()) return Reply();
  const nlohmann::json* questions = question_records::questions_list(*result);
  if (questions == nullptr) return refuse(kInvalidRecord);

  nlohmann::json answers = nlohmann::json::object();
  std::vector<std::string> followup_ids;
  for (const nlohmann::json& question : *questions) {
    auto id = question_records::text_member(question, "id");
    if (!id) return refuse(kInvalidRecord);
    auto followup = question_records::answer_followup(db, *id);
    if (!followup) return std::unexpected(std::move(followup.error()));
    // One question without a pending answer holds back the whole reply. Nothing has been written
    // by this point, so a later call can start over.
    if (!*followup || (*followup)->status != "pending") return Reply();
    const auto title = question_records::text_member(question, "title");
    if (!title) return refuse(kInvalidRecord);
    // The prompt is the quoted title followed by the answer, so the prefix is rebuilt and cut off.
    // Title "Pick one" gives a 12-byte prefix, and "> Pick one\n\nA" yields "A".
    const std::string prefix = questions::answer_prefix(*title);
    const std::string& prompt = (*followup)->prompt;
    if (prompt.compare(0, prefix.size(), prefix) != 0) return refuse("回答记录无效");
    const auto native_id = question_records::text_member(question, "native_id");
    if (!native_id) return refuse("缺少引擎问题标识");
    answers[*native_id] = {{"answers", nlohmann::json::array({prompt.substr(prefix.size())})}};
    followup_ids.push_back(std::move(*id));
  }

  auto handed_over = in_transaction(db, [&]() -> StoreResult<void> {
    for (const std::string& id : followup_ids) {
      // The status condition leaves alone a follow-up that has already moved on from 'pending'.
      auto updated = db.execute(
          "UPDATE followups SET status='sending',revision=revision+1 WHERE id=?1 AND "
          "status='pending'",
          id);
      if (!updated) return std::unexpected(std::move(updated.error()));
    }
    return Store::bump_revision(db);
  });
  if (!handed_over) return std::unexpected(std::move(handed_over.error()));
  return Reply(nlohmann::json{{"answers", std::move(answers)}});
}

}  // namespace kestrova::core::question_responses
