#pragma once

// Reply feedback drafts and the ratings shown in a conversation.
//
// A draft is prepared when the user starts to rate a reply (create_draft),
// frozen by its submission (submit_draft), sent by the caller, and only then
// turned into the reply's stored rating (save_rating). A frozen draft accepts
// only an identical retry; to change a rating the user prepares a new draft.
// Unsubmitted drafts older than a day are purged whenever a draft is
// prepared. None of these operations raises the change revision.
//
// `now` is the clock reading of the call; a reading before 1970 counts as 0.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/reply_feedback.hpp>
#include <kestrova/core/store_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core::feedback_store {

// The refusal of every submission that breaks the limits, before the
// database is touched.
inline constexpr std::string_view kInvalidSubmissionMessage = "请选择反馈原因或填写详情（最多4000字）";
// The refusal of a submission that differs from the draft's frozen one.
inline constexpr std::string_view kFrozenSubmissionMessage = "此次提交已冻结，请重试或重新打开评价";
// The answer for a draft that is gone: purged unsubmitted after a day, or
// with its conversation.
inline constexpr std::string_view kMissingDraftMessage = "此次评价已失效，请重新打开评价";
// The answer for storing the rating of a draft that was never submitted.
inline constexpr std::string_view kUnsubmittedDraftMessage = "此次评价尚未提交，请重新提交";
// How old an unsubmitted draft may grow before the next preparation deletes it.
inline constexpr std::int64_t kStaleDraftAgeMs = 86'400'000;
// The most characters of a submission's trimmed details.
inline constexpr std::size_t kDetailsLimit = 4000;

// Prepares a draft for the reply `reply_id` of the thread `thread_id`: loads
// the conversation and builds the draft (ReplyFeedback::build; their
// failures pass through and nothing is stored), deletes every thread's
// unsubmitted drafts created before now minus kStaleDraftAgeMs, then stores
// the new one. The deletion and the insert are two statements, not one
// transaction. Answers the draft id (its submission id).
StoreResult<std::string> create_draft(
    Store& store, std::string_view thread_id, std::string_view reply_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Freezes the draft `draft_id` with the user's rating, reason and details
// (trimmed of white space) and the application's version. The rating must be
// "positive" or "negative", a reason one of that rating's
// (reply_feedback_reasons), a reason or non-empty details given, the details
// at most kDetailsLimit characters without NUL; otherwise
// kInvalidSubmissionMessage. A missing draft is kMissingDraftMessage, a
// payload that does not read the JSON error. A frozen draft answers its stored record
// unchanged when rating, reason and details are the same, and
// kFrozenSubmissionMessage otherwise. A refusal leaves the draft as it was.
StoreResult<ReplyFeedback> submit_draft(
    Store& store, std::string_view draft_id, std::string_view rating,
    const std::optional<std::string>& reason, std::string_view details,
    std::string_view client_version,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Stores the rating of a submitted draft as its reply's rating, replacing an
// earlier one, in one transaction. A draft never submitted has no rating:
// kUnsubmittedDraftMessage, and nothing is stored; a missing draft is
// kMissingDraftMessage.
StoreResult<void> save_rating(Store& store, std::string_view draft_id);

// The stored rating of a reply ("positive" or "negative"), none when it has
// none; a thread that is missing or deleted is "会话不存在".
StoreResult<std::optional<std::string>> rating(Store& store, std::string_view thread_id,
                                               std::string_view reply_id);

// Removes the stored rating of a reply (none is no error); drafts stay. A
// thread that is missing or deleted is "会话不存在".
StoreResult<void> clear_rating(Store& store, std::string_view thread_id, std::string_view reply_id);

}  // namespace kestrova::core::feedback_store
