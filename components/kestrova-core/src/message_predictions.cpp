/*
 * Keeps at most one prediction row per run and decides whether a finished reply is recent and
 * substantial enough for a prediction. The row has to be created first, since the functions that
 * fill in the suggestion and the token usage are plain UPDATEs. Reading a suggestion back tells a
 * missing row from a row without text. The qualification check combines the prediction context,
 * the run's age and the weight of the stored reply.
 */
#include <kestrova/core/message_predictions.hpp>

#include <kestrova/base/json.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/core/conversation_loading.hpp>
#include <kestrova/core/runs.hpp>

#include <unicode/uchar.h>

namespace kestrova::core {
namespace message_predictions {

// run_id is the primary key, so a repeated call inserts nothing and returns false; true means that
// this call made the row.
StoreResult<bool> create(Store& store, std::string_view run_id) {
  auto changed =
      store.connection().execute("INSERT OR IGNORE INTO message_predictions(run_id) VALUES(?1)", run_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

// The number of changed rows is not checked: for a run without a row this succeeds and stores
// nothing.
StoreResult<void> set_suggestion(Store& store, std::string_view run_id,
                                 const std::optional<std::string>& suggestion) {
  auto changed = store.connection().execute(
      "UPDATE message_predictions SET suggestion=?2 WHERE run_id=?1", run_id, suggestion);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

StoreResult<PredictionLookup> suggestion(Store& store, std::string_view run_id) {
  auto row = store.connection().query_optional(
      "SELECT suggestion FROM message_predictions WHERE run_id=?1",
      [](const Row& row) { return row.optional_text(0); }, run_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Three layers are unwrapped in turn: the query result, the row, and the nullable column. No row
  // gives the default lookup, NULL gives without_suggestion, and text, even empty text, gives
  // suggested.
  if (!*row) return PredictionLookup{};
  if (!**row) return PredictionLookup{.state = PredictionState::without_suggestion, .suggestion = {}};
  return PredictionLookup{.state = PredictionState::suggested, .suggestion = std::move(***row)};
}

StoreResult<void> set_token_usage(Store& store, std::string_view run_id, const nlohmann::json& usage) {
  auto changed = store.connection().execute(
      "UPDATE message_predictions SET token_usage=?2 WHERE run_id=?1", run_id, base::json::to_string(usage));
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace message_predictions

std::uint64_t reply_weight(std::string_view text) {
  // Letters and numbers of every script count; spaces, punctuation, symbols and combining marks
  // weigh nothing.
  constexpr std::uint32_t kAlphanumeric = U_GC_L_MASK | U_GC_N_MASK;
  std::uint64_t weight = 0;
  while (!text.empty()) {
    const auto decoded = base::decode_scalar(text);
    if (!decoded) {
      // An undecodable byte is skipped alone, so decoding resumes at the next byte and the loop
      // still advances.
      text.remove_prefix(1);
      continue;
    }
    if ((U_GET_GC_MASK(static_cast<UChar32>(decoded->scalar)) & kAlphanumeric) != 0) {
      // ASCII counts 1 and the rest 4, so "ok 你好" weighs 1+1+4+4 = 10.
      weight += decoded->scalar <= 0x7F ? 1 : 4;
    }
    text.remove_prefix(decoded->length);
  }
  return weight;
}

StoreResult<bool> reply_qualifies_for_prediction(Store& store, std::string_view thread_id,
                                                 std::string_view run_id,
                                                 std::chrono::system_clock::time_point now) {
  Connection& db = store.connection();
  auto context = prediction_context(store, thread_id, run_id);
  if (!context) return std::unexpected(std::move(context.error()));
  // Read even when the context refuses, so that an unknown run is an error
  // rather than a reply that does not qualify.
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*context) return false;

  if (!run->finished_at) return false;
  const std::int64_t age = base::to_unix_ms(now) - *run->finished_at;
  // A finish time later than `now` gives a negative age and is refused; an age equal to the limit
  // still qualifies.
  if (age < 0 || age > kPredictionReplyAgeMs) return false;

  // Completed items come first, with final_answer ahead of a NULL phase, which sorts last under
  // DESC, and then the highest sequence. The messages table is consulted for runs with
  // content_schema 0. If neither has a reply, '' keeps the result a non-NULL text.
  auto reply = db.query_row(
      "SELECT COALESCE((SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' AND "
      "status='completed' AND (phase='final_answer' OR phase IS NULL) AND trim(content)!='' ORDER BY "
      "(phase='final_answer') DESC,sequence DESC LIMIT 1),(SELECT content FROM messages WHERE run_id=?1 "
      "AND role='assistant' AND partial=0 AND (SELECT content_schema FROM runs WHERE id=?1)=0 ORDER BY "
      "sequence DESC LIMIT 1),'')",
      [](const Row& row) { return row.text(0); }, run_id);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply_weight(*reply) >= kPredictionReplyWeight;
}

}  // namespace kestrova::core
