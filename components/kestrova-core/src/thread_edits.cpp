/*
 * Replaces the last message of a thread with an edited one, and leaves replaced runs out of a
 * conversation that is read. edit_last_message first looks for the result of an earlier request
 * with the same id, then checks the run, the engine context and the attachments, and writes last,
 * through record_thread_edit inside a savepoint. The thread_edits row written there joins the
 * request id, the old run and the new run: thread_edit_result reads it to answer a repeat,
 * edited_run_ids to drop the old run.
 */
#include <kestrova/core/thread_edits.hpp>

#include <kestrova/core/catalog.hpp>
#include <kestrova/core/conversation_loading.hpp>
#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/reading_model.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/submissions.hpp>

#include <kestrova/base/json.hpp>

#include "row_fields.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace kestrova::core {

// Changes the conversation in place. A thread without edits comes back untouched, and a failed
// query returns before anything is changed.
StoreResult<void> edited_run_ids(Connection& connection, Conversation& conversation) {
  auto replaced = connection.query_all("SELECT old_run_id FROM thread_edits WHERE thread_id=?1",
                                       [](const Row& row) { return row.text(0); },
                                       conversation.thread.id);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  const std::set<std::string> runs(replaced->begin(), replaced->end());
  if (runs.empty()) return {};

  // An edit in a copy may replace an inherited run, since check_editable_run takes the last run
  // whether inherited or not. The inherited messages are found by position, so they are counted
  // before the removal below shifts them.
  if (conversation.origin) {
    // The first message_count messages are the inherited ones.
    const std::size_t inherited =
        std::min<std::size_t>(conversation.origin->message_count, conversation.messages.size());
    const auto gone = std::count_if(
        conversation.messages.begin(),
        conversation.messages.begin() + static_cast<std::ptrdiff_t>(inherited),
        [&](const Message& message) { return runs.contains(message.run_id); });
    // With a message_count of 6 and 2 inherited messages from replaced runs, 4 remain. The
    // subtraction cannot wrap, because gone is at most inherited, which is at most message_count.
    conversation.origin->message_count -= static_cast<std::uint64_t>(gone);
  }
  reading_model::remove_replaced_runs(conversation, runs);
  return {};
}

StoreError edit_not_last_error() { return StoreError::message(kEditNotLastMessage); }

StoreError fork_context_missing_error() { return StoreError::message(kForkContextMissingMessage); }

// Has three outcomes: an empty optional when no edit has this request id, the replacement run when
// the stored request equals this one, and an error when the id was used for a different request.
StoreResult<std::optional<Run>> thread_edit_result(Connection& connection,
                                                   const EditRequest& request) {
  struct Recorded {
    std::string payload, new_run_id;
  };
  auto recorded = connection.query_optional(
      "SELECT payload,new_run_id FROM thread_edits WHERE request_id=?1",
      [](const Row& row) {
        Recorded recorded;
        return RowFields(row).text(0, recorded.payload).text(1, recorded.new_run_id).result(std::move(recorded));
      },
      request.client_request_id);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (!*recorded) return std::optional<Run>();
  // The payload is the whole request as record_thread_edit stored it in JSON, so it can be
  // compared as a value and not just by its id.
  auto earlier = read_stored<EditRequest>((*recorded)->payload);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier != request) return std::unexpected(StoreError::message(kEditRequestReusedMessage));
  // The run is loaded again, so a repeated request gets its present state and not the one it had
  // when the edit was made.
  auto run = load_run_row(connection, (*recorded)->new_run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::optional<Run>(std::move(*run));
}

// Returns the run to be replaced, or the first reason to refuse. It writes nothing itself, and
// both texts are checked before the conversation is loaded.
StoreResult<Run> check_editable_run(Store& store, const EditRequest& request) {
  Connection& db = store.connection();
  if (auto id = validate_text(request.client_request_id, kClientRequestIdLimit); !id) {
    return std::unexpected(std::move(id.error()));
  }
  if (auto prompt = validate_text(request.prompt, kPromptLimit); !prompt) {
    return std::unexpected(std::move(prompt.error()));
  }
  auto conversation = load_conversation(store, request.thread_id);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  // An archived thread is refused with the same message as one whose run is still active.
  if (conversation->thread.archived) return std::unexpected(StoreError::message(kEditWhileBusyMessage));
  auto active = active_run_of_thread(db, request.thread_id);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) return std::unexpected(StoreError::message(kEditWhileBusyMessage));
  if (auto workspace = catalog::check_workspace(db, conversation->thread.workspace_id); !workspace) {
    return std::unexpected(std::move(workspace.error()));
  }
  if (std::ranges::find(conversation->goal_sources, request.run_id) != conversation->goal_sources.end()) {
    return std::unexpected(StoreError::message(kEditGoalSourceMessage));
  }
  // The snapshot shows runs in creation order (a copy's inherited ones
  // first) and without those already replaced, so the answer of an earlier
  // edit is the last one and the run it replaced is gone.
  if (conversation->runs.empty() || conversation->runs.back().id != request.run_id) {
    // The empty test comes first because back() needs an element. With runs A and B, a request for
    // A ends here; once B has been replaced by C, a request for B does too.
    return std::unexpected(edit_not_last_error());
  }
  return std::move(conversation->runs.back());
}

StoreResult<CreatedRun> edit_last_message(Store& store, const EditRequest& request,
                                          const EngineBinding& context,
                                          const ModelProfile& profile,
                                          std::optional<ModelSelection> selection) {
  Connection& db = store.connection();
  auto earlier = thread_edit_result(db, request);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  // This answer must come before check_editable_run: after a successful edit the old run is no
  // longer the last, so a repeat of the same request would be refused there. The false tells the
  // caller that no new run was made.
  if (*earlier) return CreatedRun{.run = std::move(**earlier), .created = false};

  auto edited = check_editable_run(store, request);
  if (!edited) return std::unexpected(std::move(edited.error()));

  // The context must be a copy of this thread's engine conversation, not the
  // conversation itself: the new answer may not see the old one.
  if (context.thread_id != request.thread_id || context.state_ref != request.thread_id) {
    return std::unexpected(StoreError::message(kEditContextForeignMessage));
  }
  auto binding = engine_binding(db, request.thread_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return std::unexpected(fork_context_missing_error());
  // The engine ids must differ but the versions must match, since record_thread_edit writes just
  // the new id into the binding and leaves its version as it stands.
  if (context.engine_thread_id == (*binding)->engine_thread_id ||
      context.engine_version != (*binding)->engine_version) {
    return std::unexpected(StoreError::message(kEditContextNotIndependentMessage));
  }

  // The replacement sends the edited run's attachments again; each file
  // must still be the one that was sent.
  auto attachments = run_attachments(store, edited->id);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  // The first attachment that fails ends the edit, before the replacement run is recorded.
  for (const DraftAttachment& attachment : *attachments) {
    if (auto verified = verify_draft_attachment(store, attachment.id); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
  }

  auto thread = load_thread(db, request.thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // The attachment list stays empty because record_thread_edit copies the old run's rows itself.
  // The workspace comes from the stored thread, as the edit request is not asked for one.
  const ComposerRequest replacement{
      .draft_id = std::nullopt,
      .topic_id = std::nullopt,
      .goal = false,
      .client_request_id = request.client_request_id,
      .thread_id = request.thread_id,
      .workspace_id = thread->workspace_id,
      .prompt = request.prompt,
      .retry_of = std::nullopt,
      .selection = std::move(selection),
      .attachments = {},
  };
  // One savepoint spans the new run, its attachments, the edit row and the binding. SQLite lets a
  // savepoint nest inside a transaction that is already open.
  return in_savepoint(db, "edit_last", [&] {
    return record_thread_edit(store, request, replacement, profile, context);
  });
}

// Expects the checks of edit_last_message to have passed and its savepoint to be open. The
// submission comes first because the rows after it need the new run's id.
StoreResult<CreatedRun> record_thread_edit(Store& store, const EditRequest& request,
                                           const ComposerRequest& replacement,
                                           const ModelProfile& profile,
                                           const EngineBinding& context) {
  Connection& db = store.connection();
  auto accepted = accept_submission(store, replacement, profile);
  if (!accepted) return accepted;
  // An earlier send with this id and this very content is not an edit.
  if (!accepted->created) return std::unexpected(StoreError::message(kEditRequestSubmittedMessage));
  // A reference into accepted, which therefore must not be moved from until the last statement
  // that uses the id.
  const std::string& new_run_id = accepted->run.id;

  // Attachment ids and positions are kept and just the run id changes. An old run without
  // attachments adds no rows, which is no error.
  if (auto copied = db.execute(
          "INSERT INTO run_attachments SELECT ?1,attachment_id,position FROM run_attachments WHERE run_id=?2",
          new_run_id, request.run_id);
      !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  if (auto recorded = db.execute("INSERT INTO thread_edits VALUES(?1,?2,?3,?4,?5)", request.client_request_id,
                                 request.thread_id, request.run_id, new_run_id,
                                 base::json::to_string(request));
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  // From here on the thread continues in the copied engine conversation, and a later edit has to
  // bring a context that differs from this one.
  if (auto moved = db.execute("UPDATE engine_bindings SET engine_thread_id=?1 WHERE thread_id=?2",
                              context.engine_thread_id, request.thread_id);
      !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return accepted;
}

}  // namespace kestrova::core
