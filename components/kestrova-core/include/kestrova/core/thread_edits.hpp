#pragma once

// Thread edits: the user rewrites the last message of a conversation and has
// it answered anew. The replacement run answers the edit; the replaced run
// stays in the database, named by its row of `thread_edits`, and disappears
// from every snapshot. An edit is idempotent by its client request id.
//
// The answer must not grow out of the old one: the caller forks the engine
// conversation first and passes the copy in as the edit context, and the
// edit points the thread's binding at it. Everything an edit writes (the
// replacement run and its submission, its attachment rows, the edit row and
// the binding change) happens in the savepoint "edit_last"; the checks before
// it only read. The change revision rises only with the run creation inside
// that savepoint, so a refused or rolled-back edit leaves it as it was.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/composer_request.hpp>
#include <kestrova/core/records/conversation.hpp>
#include <kestrova/core/records/edit_request.hpp>
#include <kestrova/core/records/model_profile.hpp>
#include <kestrova/core/records/model_selection.hpp>
#include <kestrova/core/records/run.hpp>
#include <kestrova/core/run_continuation.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/store_error.hpp>

#include <optional>
#include <string_view>

namespace kestrova::core {

inline constexpr std::string_view kEditRequestReusedMessage = "编辑请求标识已用于其他内容";
inline constexpr std::string_view kEditWhileBusyMessage = "请等待执行结束，并恢复会话后编辑";
inline constexpr std::string_view kEditGoalSourceMessage =
    "已设为目标的消息不能编辑，清除目标后仍保留原文";
inline constexpr std::string_view kEditNotLastMessage = "只能编辑当前会话最后一条用户消息";
inline constexpr std::string_view kForkContextMissingMessage = "原会话上下文缺失";
inline constexpr std::string_view kEditContextForeignMessage = "编辑上下文不属于当前会话";
inline constexpr std::string_view kEditContextNotIndependentMessage = "编辑需要同版本独立上下文";
inline constexpr std::string_view kEditRequestSubmittedMessage = "请求标识已用于其他发送";

// Removes from `conversation` the runs that edits of its thread replaced,
// with their messages, tool calls and items (the others keep their order),
// and lowers the origin's message count by the inherited messages removed.
StoreResult<void> edited_run_ids(Connection& connection, Conversation& conversation);

// The replacement run of an earlier edit with the same client request id
// (looked up untrimmed); none when the id was never used for an edit. The
// same id with another thread, run or prompt is kEditRequestReusedMessage; a
// stored edit that no longer reads is StoreError::Json. Only reads.
StoreResult<std::optional<Run>> thread_edit_result(Connection& connection,
                                                   const EditRequest& request);

// The run the edit replaces, after checking, in this order: validate_text's
// for the request id (100 characters) and the prompt (16000), the thread's
// snapshot loads (load_conversation; "会话不存在"), kEditWhileBusyMessage for
// an archived thread or one with an active run, the workspace check, then
// kEditGoalSourceMessage when the run is a goal's source and
// edit_not_last_error() unless it is the last run the snapshot shows (for a
// copied thread that may be one of the parent's). Only reads.
StoreResult<Run> check_editable_run(Store& store, const EditRequest& request);

// StoreError::Message kEditNotLastMessage.
StoreError edit_not_last_error();
// StoreError::Message kForkContextMissingMessage: the thread has no engine
// conversation to continue from.
StoreError fork_context_missing_error();

// Replaces the edited run by a queued run with the new prompt, sent with
// `profile` and storing `selection` with its submission, continuing on the
// engine conversation `context`. A repeated edit answers the first
// replacement with created = false and writes nothing. Before anything is
// written: thread_edit_result, check_editable_run, kEditContextForeignMessage
// unless the context's thread id and state reference are the thread,
// fork_context_missing_error() for an unbound thread,
// kEditContextNotIndependentMessage when the context is the bound engine
// thread itself or of another engine version, and every attachment of the
// edited run is checked against its stored file (verify_draft_attachment's
// refusal). The writes are record_thread_edit's, in the savepoint "edit_last"
// (nested in the caller's transaction when one is open).
StoreResult<CreatedRun> edit_last_message(Store& store, const EditRequest& request,
                                          const EngineBinding& context,
                                          const ModelProfile& profile,
                                          std::optional<ModelSelection> selection);

// The work of edit_last_message inside its savepoint; called from nowhere
// else. Accepts `replacement` as a submission (its savepoint nests in this
// one), refuses with kEditRequestSubmittedMessage when that request had been
// accepted before, gives the new run the edited run's attachments at their
// positions, records the edit and moves the binding to the context's engine
// thread. A failure leaves partial writes for the caller's savepoint to undo.
StoreResult<CreatedRun> record_thread_edit(Store& store, const EditRequest& request,
                                           const ComposerRequest& replacement,
                                           const ModelProfile& profile,
                                           const EngineBinding& context);

}  // namespace kestrova::core
