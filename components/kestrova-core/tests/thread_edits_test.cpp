// Editing the last message of a conversation: the checks before anything is
// written, the replacement run with the edited run's attachments and the
// forked engine binding, idempotence by request id, the rollback of a failed
// edit, and how replaced runs leave the snapshot of a copied thread.

#include <kestrova/core/catalog.hpp>
#include <kestrova/core/conversation_loading.hpp>
#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/run_continuation.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/submissions.hpp>
#include <kestrova/core/thread_edits.hpp>

#include <kestrova/base/ids.hpp>
#include <kestrova/base/json.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;

// Carried by both the bound engine thread and the forked context. One refusal case sets the
// context to 0.165.0 so that the two differ.
constexpr std::string_view kEngineVersion = "0.164.0";

// A message of the default workspace under a fresh request id.
ComposerRequest composer(const std::optional<std::string>& thread, std::string prompt) {
  // Selection and attachments stay unset here; EditScene::send adds them. Without a thread id the
  // submission opens a new thread, which is how the scene gets its own.
  ComposerRequest request;
  request.client_request_id = base::new_uuid_v4();
  request.thread_id = thread;
  request.workspace_id = "workspace-default";
  request.prompt = std::move(prompt);
  return request;
}

// A thread with two ended runs, sent through the submission store: "first"
// and "last", the last with two attachments, and an engine binding to
// "engine-1". The edit of the last run, and the forked engine thread it
// continues on, start out valid.
struct EditScene {
  // Must stay ahead of `store` and `db`: members initialise in the order they are declared, and
  // both references are taken from it.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
  ModelProfile profile = *base::json::read<ModelProfile>(testing::kProfileJson);
  // Stored with each run that send() creates and handed to the edit as well, so the selection
  // recorded for the replacement can be compared with it.
  std::optional<ModelSelection> selection =
      ModelSelection{.config_id = "cfg", .version = "v1", .effort = "high", .fast = false};

  std::string thread_id;
  Run first, last;
  std::vector<std::string> attachments;
  EditRequest edit;
  EngineBinding context;

  // The steps build on each other: the first send creates the thread, whose id the binding, the
  // staged drafts and the second send need, and the edit names the run that the second send
  // returns.
  EditScene() {
    first = send(std::nullopt, "第一问", {});
    thread_id = first.thread_id;
    ok(bind_engine_thread(store, EngineBinding{thread_id, "engine-1", std::string(kEngineVersion), thread_id}));
    // Staged as "b" before "a", so a list sorted by content would not match the order in which
    // they are sent.
    attachments = {stage("b"), stage("a")};
    last = send(thread_id, "第二问", attachments);
    edit = EditRequest{.client_request_id = base::new_uuid_v4(), .thread_id = thread_id, .run_id = last.id,
                       .prompt = "改过的第二问"};
    // Differs from the stored binding in the engine thread id alone. The "context ..." refusals
    // below each change one field of it.
    context = EngineBinding{thread_id, "engine-fork", std::string(kEngineVersion), thread_id};
  }

  std::string stage(std::string_view content) {
    // The random part of the name keeps two staged files from sharing one. The draft is filed
    // under the scene's thread, so `thread_id` has to be set before this is called.
    return ok(add_draft_attachment(store, thread_id, base::new_uuid_v4() + ".txt", "text", "text/plain", content)).id;
  }
  // Sends `prompt` and ends the run, as a turn would.
  Run send(const std::optional<std::string>& thread, std::string prompt, std::vector<std::string> files) {
    ComposerRequest request = composer(thread, std::move(prompt));
    request.selection = selection;
    request.attachments = std::move(files);
    const Run run = ok(accept_submission(store, request, profile)).run;
    // A failed run counts as ended for the edit. Left queued or running, it would get the edit
    // refused as busy.
    ok(finish_run(store, run.id, RunStatus::failed, "结束"));
    // Loaded again because `run` still holds the state from before it was finished.
    return ok(load_run(store, run.id));
  }
  // Reads `edit` and `context` as they are at the time of the call. A test changes them and calls
  // again for a new edit; a second call with both unchanged is a repeat of the same request.
  StoreResult<CreatedRun> run_edit() { return edit_last_message(store, edit, context, profile, selection); }

  std::vector<std::string> shown_runs(std::string_view thread) {
    std::vector<std::string> ids;
    for (const Run& run : ok(load_conversation(store, thread)).runs) ids.push_back(run.id);
    return ids;
  }
};

TEST(ThreadEditsTest, ReplacementTakesThePlaceOfTheLastRun) {
  EditScene s;
  const std::int64_t revision = ok(s.store.metadata_revision());
  const CreatedRun created = ok(s.run_edit());
  ASSERT_TRUE(created.created);
  const core::Run& replacement = created.run;
  EXPECT_EQ(replacement.status, RunStatus::queued);
  EXPECT_EQ(replacement.prompt, "改过的第二问");
  EXPECT_EQ(replacement.client_request_id, s.edit.client_request_id);
  EXPECT_GT(ok(s.store.metadata_revision()), revision);

  // The new run lists the same ids in the same order while the replaced run still has its two, so
  // the attachments are shared by both runs and not moved.
  std::vector<std::string> sent;
  for (const DraftAttachment& a : ok(run_attachments(s.store, replacement.id))) sent.push_back(a.id);
  EXPECT_EQ(sent, s.attachments);
  EXPECT_EQ(ok(run_attachments(s.store, s.last.id)).size(), 2u);
  // The edit has switched the thread from "engine-1" to the forked engine thread.
  EXPECT_EQ(ok(engine_binding(s.db, s.thread_id)),
            (EngineBinding{s.thread_id, "engine-fork", std::string(kEngineVersion), s.thread_id}));
  EXPECT_EQ(ok(submission_for_run(s.db, replacement.id)), s.selection);

  const Conversation shown = ok(load_conversation(s.store, s.thread_id));
  EXPECT_EQ(s.shown_runs(s.thread_id), (std::vector<std::string>{s.first.id, replacement.id}));
  // Hiding the run has to take its messages along, or the old question would still be shown.
  EXPECT_TRUE(std::ranges::none_of(shown.messages, [&](const Message& m) { return m.run_id == s.last.id; }));
  // One edit has been made so far, so the query meets a single row. It holds the request itself as
  // JSON.
  EXPECT_EQ(testing::query_text(s.db, "SELECT payload FROM thread_edits"), base::json::to_string(s.edit));

  // Once the replacement has ended, it is the run to edit; the replaced run
  // no longer is.
  ok(finish_run(s.store, replacement.id, RunStatus::failed, "结束"));
  // A fresh request id is needed because the first is tied to the first edit's content, and a
  // fresh engine thread because "engine-fork" is now the bound one and would be refused as not
  // independent.
  s.edit = EditRequest{base::new_uuid_v4(), s.thread_id, s.last.id, "再改"};
  s.context.engine_thread_id = "engine-fork-2";
  EXPECT_EQ(failure_text(s.run_edit()), kEditNotLastMessage);
  s.edit.run_id = replacement.id;
  const CreatedRun again = ok(s.run_edit());
  EXPECT_TRUE(again.created);
  // The edits form a chain: the last run gave way to `replacement`, and that one to `again`. Of
  // the four runs in the thread two are still shown.
  EXPECT_EQ(s.shown_runs(s.thread_id), (std::vector<std::string>{s.first.id, again.run.id}));
}

TEST(ThreadEditsTest, RepeatedEditAnswersTheFirstReplacement) {
  EditScene s;
  const CreatedRun first = ok(s.run_edit());
  const auto rows = testing::all_rows(s.db);

  // By now the replacement is queued and "engine-fork" is the bound engine thread, and either
  // would get a new edit refused. The repeat succeeds because its request id is recognised ahead
  // of those checks.
  const CreatedRun repeated = ok(s.run_edit());
  EXPECT_FALSE(repeated.created);
  EXPECT_EQ(repeated.run.id, first.run.id);
  EXPECT_EQ(ok(thread_edit_result(s.db, s.edit))->id, first.run.id);

  // A used request id with different content is refused, both by the edit, shown with another
  // prompt, and by the plain lookup, shown with another run.
  EditRequest other = s.edit;
  other.prompt = "另一种改法";
  EXPECT_EQ(failure_text(edit_last_message(s.store, other, s.context, s.profile, s.selection)),
            kEditRequestReusedMessage);
  other = s.edit;
  other.run_id = s.first.id;
  EXPECT_EQ(failure_text(thread_edit_result(s.db, other)), kEditRequestReusedMessage);
  EXPECT_EQ(testing::all_rows(s.db), rows);

  // A request id that no edit has used is not an error: the lookup succeeds with an empty result.
  EditRequest unknown = s.edit;
  unknown.client_request_id = base::new_uuid_v4();
  EXPECT_EQ(ok(thread_edit_result(s.db, unknown)), std::nullopt);
}

// Every refusal leaves every row, the change revision among them, as it was.
TEST(ThreadEditsTest, RefusalsWriteNothing) {
  // Each case changes a fresh, valid scene. `expected` is the text that failure_text returns, with
  // "<ok>" standing for an accepted edit.
  struct Case {
    std::string name;
    std::function<void(EditScene&)> change;
    std::string expected;
  };
  // The returned lambda holds its own copy of the statement, as it runs after this call has
  // returned.
  const auto sql = [](std::string statement) {
    return [statement](EditScene& s) { ok(s.db.execute(statement)); };
  };
  const std::string invalid_text = "内容为空、过长或包含无效字符";
  // The two prompt cases sit on either side of the length limit: 16000 characters pass and 16001
  // are refused.
  const std::vector<Case> cases = {
      {"blank request id", [](EditScene& s) { s.edit.client_request_id = " "; }, invalid_text},
      {"prompt of 16001 characters", [](EditScene& s) { s.edit.prompt = std::string(16001, 'a'); }, invalid_text},
      {"prompt of 16000 characters", [](EditScene& s) { s.edit.prompt = std::string(16000, 'a'); }, "<ok>"},
      {"missing thread", [](EditScene& s) { s.edit.thread_id = "no-such-thread"; }, std::string(kThreadMissingMessage)},
      {"archived thread", sql("UPDATE threads SET archived=1,archived_at=5"), std::string(kEditWhileBusyMessage)},
      {"queued last run",
       [](EditScene& s) {
         // The edit targets the new queued run itself, so the refusal comes from the run's state
         // and not from its place in the thread.
         s.edit.run_id = ok(accept_submission(s.store, composer(s.thread_id, "第三问"), s.profile)).run.id;
       },
       std::string(kEditWhileBusyMessage)},
      {"running last run",
       [](EditScene& s) {
         ok(s.db.execute("UPDATE runs SET status='running',finished_at=NULL WHERE id=?1", s.last.id));
       },
       std::string(kEditWhileBusyMessage)},
      {"archived workspace",
       [](EditScene& s) {
         ok(s.db.execute("INSERT INTO workspaces(id,name,archived,created_at) VALUES('w2','二',1,1)"));
         // The scene has a single thread, so the statement needs no WHERE clause.
         ok(s.db.execute("UPDATE threads SET workspace_id='w2'"));
       },
       std::string(kWorkspaceUnavailableMessage)},
      {"goal source",
       [](EditScene& s) {
         ComposerRequest goal = composer(s.thread_id, "目标");
         goal.goal = true;
         const std::string run = ok(accept_submission(s.store, goal, s.profile)).run.id;
         // Once ended, and being the newest run, it passes the busy and last-message checks, which
         // leaves the goal as the reason to refuse.
         ok(finish_run(s.store, run, RunStatus::failed, "结束"));
         s.edit.run_id = run;
       },
       std::string(kEditGoalSourceMessage)},
      {"next-to-last run", [](EditScene& s) { s.edit.run_id = s.first.id; }, std::string(kEditNotLastMessage)},
      {"run of another thread",
       [](EditScene& s) { s.edit.run_id = s.send(std::nullopt, "别处", {}).id; },
       std::string(kEditNotLastMessage)},
      {"context of another thread", [](EditScene& s) { s.context.thread_id = "other-thread"; },
       std::string(kEditContextForeignMessage)},
      {"context with another state", [](EditScene& s) { s.context.state_ref = "state"; },
       std::string(kEditContextForeignMessage)},
      {"context is the bound engine thread", [](EditScene& s) { s.context.engine_thread_id = "engine-1"; },
       std::string(kEditContextNotIndependentMessage)},
      {"context of another version", [](EditScene& s) { s.context.engine_version = "0.165.0"; },
       std::string(kEditContextNotIndependentMessage)},
      {"no engine binding", sql("DELETE FROM engine_bindings"), std::string(kForkContextMissingMessage)},
      {"changed attachment file",
       [](EditScene& s) {
         // Overwrites the one-byte "a" with the one-byte "z". The size stays the same, so the
         // change shows in the content alone.
         std::ofstream(ok(attachment_path(s.store, s.attachments[1])), std::ios::binary | std::ios::trunc) << "z";
       },
       std::string(kAttachmentContentChangedMessage)},
      // The last run's own submission is exactly the replacement request.
      {"request id sent with the same content",
       [](EditScene& s) {
         const core::Run third = s.send(s.thread_id, "第三问", {});
         s.edit = EditRequest{third.client_request_id, s.thread_id, third.id, "第三问"};
       },
       std::string(kEditRequestSubmittedMessage)},
      {"request id sent with other content",
       [](EditScene& s) {
         const core::Run third = s.send(s.thread_id, "第三问", {});
         // Same request id as the third submission but another prompt. This turns "already
         // submitted" into "reused for something else".
         s.edit = EditRequest{third.client_request_id, s.thread_id, third.id, "另一问"};
       },
       std::string(kSubmissionReusedMessage)},
  };
  for (const Case& c : cases) {
    EditScene s;
    c.change(s);
    // Taken after the change, so rows that the case itself writes are not counted against the
    // edit.
    const auto rows = testing::all_rows(s.db);
    EXPECT_EQ(failure_text(s.run_edit()), c.expected) << c.name;
    // The accepted prompt does write rows, so it is exempt from the comparison.
    if (c.expected != "<ok>") {
      EXPECT_EQ(testing::all_rows(s.db), rows) << c.name;
    }
  }
}

// A failure after the replacement run was created undoes the run, its
// submission, its attachment rows and the edit row, and the revision it
// raised.
TEST(ThreadEditsTest, FailureInsideTheSavepointRollsBackEverything) {
  EditScene s;
  // In SQLite, RAISE(ABORT) undoes just the statement that fired the trigger and leaves the
  // transaction open. Rows written earlier in the edit disappear only because the edit itself
  // rolls back.
  ok(s.db.execute_batch(
      "CREATE TEMP TRIGGER refuse_binding BEFORE UPDATE ON engine_bindings "
      "BEGIN SELECT RAISE(ABORT,'binding refused'); END"));
  const auto rows = testing::all_rows(s.db);
  const auto failed = s.run_edit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(testing::all_rows(s.db), rows);
  // The failed edit must not leave a transaction open on the connection, which the retry below
  // uses again.
  EXPECT_TRUE(s.db.is_autocommit());

  ok(s.db.execute_batch("DROP TRIGGER refuse_binding"));
  // The same request id as in the failed attempt. `created` is true because the rollback left no
  // record of that id.
  EXPECT_TRUE(ok(s.run_edit()).created);
}

// A copy whose last shown run is one of its parent's: the edit replaces that
// inherited run, which leaves the copy's history and its message count.
TEST(ThreadEditsTest, EditOfAnInheritedRunInACopiedThread) {
  EditScene s;
  const Conversation parent = ok(load_conversation(s.store, s.thread_id));
  testing::insert_thread(s.db, "copy");
  // The copy's history is the parent's whole conversation as JSON, so the copy shows both runs
  // although their rows belong to the parent.
  ok(s.db.execute("INSERT INTO thread_forks VALUES('copy',?1,?2,?3)", s.thread_id, parent.thread.title,
                  base::json::to_string(parent)));
  // The copy needs a binding of its own, since an edit in a thread without one is refused.
  ok(bind_engine_thread(s.store, EngineBinding{"copy", "engine-copy", std::string(kEngineVersion), "copy"}));
  // Two inherited runs with two messages each: 2 × 2 = 4.
  ASSERT_EQ(ok(load_conversation(s.store, "copy")).origin->message_count, 4u);

  // `edit.run_id` still names the parent's last run. Only the thread in which it is to be replaced
  // changes.
  s.edit.thread_id = "copy";
  s.context = EngineBinding{"copy", "engine-copy-fork", std::string(kEngineVersion), "copy"};
  const CreatedRun created = ok(s.run_edit());
  EXPECT_EQ(created.run.thread_id, "copy");

  const Conversation copy = ok(load_conversation(s.store, "copy"));
  EXPECT_EQ(s.shown_runs("copy"), (std::vector<std::string>{s.first.id, created.run.id}));
  ASSERT_TRUE(copy.origin);
  // The replaced run takes its two messages out of the inherited four, 4 - 2 = 2. With the two of
  // the new run the copy shows four in all.
  EXPECT_EQ(copy.origin->message_count, 2u);
  EXPECT_EQ(copy.messages.size(), 4u);
  std::vector<std::string> sent;
  // The attachments are carried over although the edited run belongs to another thread.
  for (const DraftAttachment& a : ok(run_attachments(s.store, created.run.id))) sent.push_back(a.id);
  EXPECT_EQ(sent, s.attachments);
  // The parent keeps its own last run.
  EXPECT_EQ(s.shown_runs(s.thread_id), (std::vector<std::string>{s.first.id, s.last.id}));
  // The fork was bound to the copy, so the parent goes on with its own engine thread.
  EXPECT_EQ(ok(engine_binding(s.db, s.thread_id))->engine_thread_id, "engine-1");
}

}  // namespace
}  // namespace kestrova::core
