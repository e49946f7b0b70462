#pragma once

// Follow-ups: messages written while a run of the thread is active, kept in
// `followups` until they are steered into the running turn or dispatched as a
// new run. Every operation that changes a follow-up adds 1 to its row
// revision and raises the store's change revision; each answers the row as
// it is after its change.

#include <kestrova/core/records/followup.hpp>
#include <kestrova/core/records/model_profile.hpp>
#include <kestrova/core/records/run.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

class Connection;
class Store;

inline constexpr std::string_view kFollowupColumns =
    "id,thread_id,anchor_run_id,request,profile,mode,status,error,run_id,revision,created_at";
inline constexpr std::size_t kMaxPendingFollowups = 20;
inline constexpr std::string_view kEmptyPromptRunText = "请查看所附资料。";

// The follow-up `id`, none when there is no such row.
StoreResult<std::optional<Followup>> load_followup(Connection& connection, std::string_view id);

// The unfinished follow-ups of a thread, oldest first.
StoreResult<std::vector<Followup>> pending_followups(Connection& connection, std::string_view thread_id);

// The idempotence check: none when no follow-up has the request's id, the
// stored one when it was received with the same request, run and mode, and
// "同一跟进请求标识不能用于不同的内容或处理方式" otherwise.
StoreResult<std::optional<Followup>> followup_original(Connection& connection,
                                                       const FollowupRequest& request);

// Stores a new pending follow-up of the thread's active run (queued or
// running) with its attachments, or answers the stored one for a repeated
// request. A steer follow-up must keep the running run's model parameters.
// All or nothing, in the savepoint "enqueue_followup".
StoreResult<Followup> enqueue_followup(Store& store, const FollowupRequest& request,
                                       const ModelProfile& profile);

// The insertion step of enqueue_followup; inside its caller's savepoint only.
StoreResult<void> insert_followup(Store& store, const FollowupRequest& request,
                                  const ModelProfile& profile);

// The user's change of an unfinished follow-up seen at `revision`: "edit"
// (with `prompt`), "pause", "queue", "steer" or "delete". An uncertain one can
// only be deleted.
StoreResult<Followup> resend_followup(Store& store, std::string_view id, std::int64_t revision,
                                      std::string_view action, const std::optional<std::string>& prompt);

// Pending follow-ups become paused and sending ones uncertain, with `error`,
// in one thread or in all when `thread_id` is none. Always raises the change
// revision, also when no follow-up changed.
StoreResult<void> pause_pending_followups(Connection& connection,
                                          const std::optional<std::string>& thread_id,
                                          std::string_view error);

// The next pending steer follow-up of a running run, now "sending"; none when
// the run is not running or has none waiting. Answers to synchronous
// questions are left to answer_sync_question.
StoreResult<std::optional<Followup>> begin_steer_delivery(Store& store, std::string_view run_id);

// The outcome of one hand-over into turn `turn_id`: delivered (with the user
// item "followup/<id>" in the anchor run) without `error`, otherwise
// uncertain or paused. A delivered follow-up is left as it is.
StoreResult<void> finish_steer(Store& store, std::string_view id, std::string_view turn_id,
                               const std::optional<std::string>& error, bool uncertain);

// After run `run_id` ended: sending steer follow-ups become uncertain and
// waiting ones paused; the change revision always rises.
StoreResult<void> settle_followups_after_run(Connection& connection, std::string_view run_id);

// Turns a pending queued follow-up into a new queued run of its thread, with
// its attachments and a stored submission; in the savepoint
// "dispatch_followup".
StoreResult<Run> dispatch_followup(Store& store, std::string_view id);

// Closes the synchronous question `call_id` of the run and settles the
// follow-ups that answer it: one being sent is delivered into `turn_id` while
// the run still runs (checked only when `check_running` is set), else left
// uncertain; one still waiting is paused. A closed question is left alone.
StoreResult<void> answer_sync_question(Store& store, std::string_view run_id, std::string_view turn_id,
                                       std::string_view call_id, bool check_running);

}  // namespace kestrova::core
