/*
 * Carries feedback on a reply from draft to submission to saved rating, keeping each stage in the
 * database. create_draft stores a payload built from the loaded conversation and returns the id
 * that submit_draft and save_rating take, in that order. submit_draft writes the user's answer
 * into the payload and freezes the row. save_rating then copies the rating to a table keyed by
 * thread and reply, which rating and clear_rating use without needing the draft.
 */
#include <kestrova/core/feedback_store.hpp>

#include <kestrova/base/json.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/conversation_loading.hpp>

#include "row_fields.hpp"

#include <algorithm>
#include <utility>

namespace kestrova::core::feedback_store {
namespace {

// The checks of a submission in their order; true when it may be stored.
bool feedback_submission_fits(std::string_view rating, const std::optional<std::string>& reason,
                              std::string_view trimmed_details) {
  const auto reasons = reply_feedback_reasons(rating);
  // An empty list of reasons marks a rating that is not accepted.
  if (reasons.empty()) return false;
  if (reason && std::find(reasons.begin(), reasons.end(), *reason) == reasons.end()) return false;
  // One of the two must be given: details of blanks alone with no reason are refused, since they
  // arrive here trimmed to nothing.
  if (!reason && trimmed_details.empty()) return false;
  if (base::count_scalars(trimmed_details) > kDetailsLimit) return false;
  return !base::contains_nul(trimmed_details);
}

// The submitted flag is a column of its own beside the JSON payload, which carries a submission
// time as well; the functions below consult both.
struct FeedbackDraftRow {
  std::string thread_id;
  ReplyFeedback payload;
  bool submitted = false;
};

// The draft row `draft_id`; none is kMissingDraftMessage.
StoreResult<FeedbackDraftRow> load_feedback_draft(Connection& db, std::string_view draft_id) {
  auto row = db.query_optional(
      "SELECT thread_id,payload,submitted FROM reply_feedback_drafts WHERE id=?1",
      [](const Row& row) -> StoreResult<FeedbackDraftRow> {
        auto thread_id = row.text(0);
        if (!thread_id) return std::unexpected(std::move(thread_id.error()));
        auto text = row.json_text(1);
        if (!text) return std::unexpected(std::move(text.error()));
        auto payload = read_stored<ReplyFeedback>(*text);
        if (!payload) return std::unexpected(std::move(payload.error()));
        auto submitted = row.flag(2);
        if (!submitted) return std::unexpected(std::move(submitted.error()));
        return FeedbackDraftRow{std::move(*thread_id), std::move(*payload), *submitted};
      },
      draft_id);
  // Two layers are unpacked: the outer one is a failed query or an unreadable row, the inner one
  // an id with no row.
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::message(kMissingDraftMessage));
  return std::move(**row);
}

}  // namespace

// The returned id is the payload's submission_id, which is also the key of the new row.
StoreResult<std::string> create_draft(Store& store, std::string_view thread_id,
                                      std::string_view reply_id,
                                      std::chrono::system_clock::time_point now) {
  auto conversation = load_conversation(store, thread_id);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  auto draft = ReplyFeedback::build(*conversation, reply_id);
  if (!draft) return std::unexpected(std::move(draft.error()));

  Connection& db = store.connection();
  const std::int64_t now_ms = base::to_unix_ms(now);
  // Each new draft first clears out old unsubmitted ones, across all threads. Submitted rows are
  // kept, so a repeated submit_draft or a later save_rating still finds them. A row exactly
  // kStaleDraftAgeMs old stays, as the comparison is strict.
  if (auto purged = db.execute("DELETE FROM reply_feedback_drafts WHERE submitted=0 AND created_at<?1",
                               now_ms - kStaleDraftAgeMs);
      !purged) {
    return std::unexpected(std::move(purged.error()));
  }
  const std::string payload = base::json::to_string(*draft);
  // No columns are named, so the values depend on the table's column order; the literal 0 is the
  // submitted flag.
  if (auto inserted = db.execute("INSERT INTO reply_feedback_drafts VALUES(?1,?2,?3,0,?4)",
                                 draft->submission_id, thread_id, payload, now_ms);
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  // Moved out last, because the payload text and the insert above both need the id.
  return std::move(draft->submission_id);
}

// Repeating a submission with the same answer returns the stored payload, so a caller may retry; a
// different answer is refused once the row is frozen.
StoreResult<ReplyFeedback> submit_draft(Store& store, std::string_view draft_id,
                                        std::string_view rating,
                                        const std::optional<std::string>& reason,
                                        std::string_view details, std::string_view client_version,
                                        std::chrono::system_clock::time_point now) {
  // The trimmed text is what gets checked, compared and stored, so "ok " sent after "ok" counts as
  // the same submission.
  const std::string_view trimmed = base::trim_white_space(details);
  if (!feedback_submission_fits(rating, reason, trimmed)) {
    return std::unexpected(StoreError::message(kInvalidSubmissionMessage));
  }

  Connection& db = store.connection();
  auto row = load_feedback_draft(db, draft_id);
  if (!row) return std::unexpected(std::move(row.error()));
  ReplyFeedback& payload = row->payload;
  // A submission made while the clock read before 1970 froze the row with a
  // submission time of 0; the row's flag keeps it frozen all the same.
  if (payload.submitted_at != 0 || row->submitted) {
    // client_version and the time are left out of the comparison: a retry from another client
    // version still matches, and gets back the version and time first stored.
    if (payload.rating == rating && payload.reason == reason && payload.details == trimmed) {
      return std::move(payload);
    }
    return std::unexpected(StoreError::message(kFrozenSubmissionMessage));
  }

  payload.rating = std::string(rating);
  payload.reason = reason;
  payload.details = std::string(trimmed);
  payload.client_version = std::string(client_version);
  payload.submitted_at = base::to_unix_ms(now);
  // Payload and flag change in one statement, so a row cannot end up with the answer but not the
  // flag.
  if (auto updated = db.execute("UPDATE reply_feedback_drafts SET payload=?2, submitted=1 WHERE id=?1",
                                draft_id, base::json::to_string(payload));
      !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return std::move(payload);
}

StoreResult<void> save_rating(Store& store, std::string_view draft_id) {
  Connection& db = store.connection();
  auto row = load_feedback_draft(db, draft_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Either mark is enough, matching the test in submit_draft: a submission time of 0 with the flag
  // set still counts as submitted.
  if (!row->submitted && row->payload.submitted_at == 0) {
    return std::unexpected(StoreError::message(kUnsubmittedDraftMessage));
  }
  // A reply holds one rating per thread. If two drafts of the same reply are saved, first with one
  // rating and then another, the second replaces the first. The conflict clause relies on a unique
  // key over thread_id and reply_id.
  return in_transaction(db, [&]() -> StoreResult<void> {
    auto saved = db.execute(
        "INSERT INTO reply_ratings VALUES(?1,?2,?3) ON CONFLICT(thread_id,reply_id) DO UPDATE SET "
        "rating=excluded.rating",
        row->thread_id, row->payload.reply_id, row->payload.rating);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
  });
}

StoreResult<std::optional<std::string>> rating(Store& store, std::string_view thread_id,
                                               std::string_view reply_id) {
  Connection& db = store.connection();
  // The thread is loaded only for its error: a failure there is reported, so an empty result means
  // that no rating is stored.
  if (auto thread = load_thread(db, thread_id); !thread) return std::unexpected(std::move(thread.error()));
  return db.query_optional("SELECT rating FROM reply_ratings WHERE thread_id=?1 AND reply_id=?2",
                           [](const Row& row) { return row.text(0); }, thread_id, reply_id);
}

StoreResult<void> clear_rating(Store& store, std::string_view thread_id, std::string_view reply_id) {
  Connection& db = store.connection();
  if (auto thread = load_thread(db, thread_id); !thread) return std::unexpected(std::move(thread.error()));
  // Deleting a rating that does not exist matches no row, which SQL does not treat as a failure,
  // so clearing twice is fine.
  auto deleted =
      db.execute("DELETE FROM reply_ratings WHERE thread_id=?1 AND reply_id=?2", thread_id, reply_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace kestrova::core::feedback_store
