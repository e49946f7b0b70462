#pragma once

// Desktop notifications: the queue of events that may deserve a toast (a
// finished turn, a question waiting for its answer), their order, the
// composed toast texts and the record of their delivery. The desktop's
// notification task polls the queue, decides whether to show each one and
// records the outcome here; a row leaves 'pending' once, and a 'submitted'
// one may later become 'failed' or 'expired'. Rows go with their run.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

inline constexpr std::string_view kTurnNotification = "turn";
inline constexpr std::string_view kQuestionNotification = "question";
// The source of every turn notification.
inline constexpr std::string_view kTurnFinishedSource = "finished";

// A notification composed for a toast.
struct DesktopNotification {
  std::string id;
  std::string kind;  // "turn" or "question"
  std::string thread_id;
  std::string workspace_id;
  std::optional<std::string> question_id;  // the first open question, for a question
  std::string title;                       // the conversation's title
  std::string body;
  std::int64_t created_at = 0;

  bool operator==(const DesktopNotification&) const = default;
};

// What a click on a toast opens.
struct NotificationTarget {
  std::string thread_id;
  std::string workspace_id;
  std::optional<std::string> question_id;

  bool operator==(const NotificationTarget&) const = default;
};

// Queues a 'pending' notification of `kind` ("turn" or "question") for run
// `run_id` and `source` ("finished", or the question call's id), with a new
// id and the current time. A step of the caller's transaction: the row
// exists exactly when the caller's change commits. A repeat of kind, run and
// source leaves the first row as it is. Raises no change revision.
StoreResult<void> queue_desktop_notification(Connection& connection, std::string_view kind,
                                             std::string_view run_id, std::string_view source);

// The plain-text excerpt of a Markdown text used in toast bodies: its text,
// inline code and line breaks without markup, code blocks, tables and images
// left out, white space runs as single spaces, cut to 100 grapheme clusters
// with "…" after a cut.
std::string notification_excerpt(std::string_view markdown);

// The conversation and question a click on notification `id` opens.
// Refusals: "此通知对应的对话已不存在或不属于当前账号。" (no such notification,
// run or conversation), "此对话已归档，请从归档记录查看。", and the errors of
// notifications::compose_notification.
StoreResult<NotificationTarget> notification_target(Store& store, std::string_view id);

}  // namespace kestrova::core

namespace kestrova::core::notifications {

// The ids of every 'pending' notification: question notifications first,
// then by creation time, then by id.
StoreResult<std::vector<std::string>> pending_ids(Store& store);

// Notification `id` composed for a toast; none when there is no such row or
// it no longer deserves one: its conversation is archived, a question
// notification has no open question left, a turn notification's run has
// not succeeded, failed or been interrupted.
// It fails when the run or its conversation is gone ("执行记录不存在",
// "会话不存在") or the question call is missing or unreadable; such a
// notification will never compose again, so a pending or submitted one is
// marked 'failed' with that error's text first.
StoreResult<std::optional<DesktopNotification>> compose_notification(Store& store,
                                                                     std::string_view id);

// Records a delivery outcome: 'submitted', 'suppressed', 'expired' or
// 'failed' (anything else, 'pending' included, is refused with
// "通知投递状态无效"). No error text keeps the one stored before; an unknown id
// changes nothing. Raises no change revision.
StoreResult<void> set_delivery(Store& store, std::string_view id, std::string_view delivery,
                               const std::optional<std::string>& error);

}  // namespace kestrova::core::notifications
