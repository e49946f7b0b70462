/*
 * Keeps messages sent while a run is active, from enqueueing to a final state. enqueue_followup
 * stores one as pending; a steering message then passes through begin_steer_delivery (sending) and
 * finish_steer (delivered, paused or uncertain), while a queued one becomes a run of its own in
 * dispatch_followup. Rows left over when a run ends or the store opens become paused or uncertain
 * and wait for resend_followup. The followups table is the shared state: status decides which step
 * may act next, and each update of a row raises its revision, which resend_followup compares with
 * the caller's copy.
 */
#include <kestrova/core/followups.hpp>

#include <kestrova/core/catalog.hpp>
#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/drafts.hpp>
#include <kestrova/core/followup_inputs.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/run_continuation.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/submissions.hpp>

#include <kestrova/base/ids.hpp>
#include <kestrova/base/json.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/base/time.hpp>

#include <string>

namespace kestrova::core {

namespace {

constexpr std::string_view kRequestReusedMessage = "同一跟进请求标识不能用于不同的内容或处理方式";
constexpr std::string_view kRequestIdInvalidMessage = "跟进请求标识无效";
constexpr std::string_view kRequestUsedMessage = "请求标识已用于执行";
constexpr std::string_view kTurnOverMessage = "本轮已结束，草稿已保留，请再次发送";
constexpr std::string_view kNotCurrentRunMessage = "只能向正在研究的当前会话发送跟进消息";
constexpr std::string_view kThreadInvalidMessage = "跟进消息的会话或项目无效";
constexpr std::string_view kTooManyPendingMessage = "最多保留 20 条待处理消息";
constexpr std::string_view kSteerModelMessage = "引导沿用本轮模型参数，请恢复当前模型后发送";
constexpr std::string_view kStaleMessage = "消息状态已改变，请刷新后操作";
constexpr std::string_view kUncertainMessage = "引擎接收未确认，不能自动重发；请先核对本轮回复";
constexpr std::string_view kPromptMissingMessage = "缺少消息正文";
constexpr std::string_view kResteerModelMessage = "这条消息的模型参数与当前运行不同，请使用排队";
constexpr std::string_view kActionInvalidMessage = "跟进消息操作无效";
constexpr std::string_view kSteerStateMessage = "引导消息状态已改变";
constexpr std::string_view kSteerTurnMessage = "引导确认不属于当前轮次";
constexpr std::string_view kNotQueuedMessage = "消息尚未恢复排队";

template <class T>
std::string to_json(const T& value) {
  std::string text;
  base::json::write(text, value);
  return text;
}

// Takes the column's result rather than its text, so a failed read passes straight through and a
// parse failure becomes a StoreError of the JSON kind.
template <class T>
StoreResult<T> from_json(const StoreResult<std::string>& text) {
  if (!text) return std::unexpected(text.error());
  auto value = base::json::read<T>(*text);
  if (!value) return std::unexpected(StoreError::json(value.error().text()));
  return std::move(*value);
}

// Reads by column position, 0 to 10, so kFollowupColumns must list its columns in this same order.
// One unreadable column fails the whole row.
StoreResult<Followup> read_followup(const Row& row) {
  Followup f;
  std::string* texts[] = {&f.id, &f.thread_id, &f.anchor_run_id};
  for (int column = 0; column < 3; ++column) {
    auto text = row.text(column);
    if (!text) return std::unexpected(std::move(text.error()));
    *texts[column] = std::move(*text);
  }
  auto request = from_json<ComposerRequest>(row.json_text(3));
  if (!request) return std::unexpected(std::move(request.error()));
  auto profile = from_json<ModelProfile>(row.json_text(4));
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto mode = row.text(5);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // Rejecting other words here lets the conversion further down treat whatever is not "steer" as
  // queue.
  if (*mode != "queue" && *mode != "steer") {
    return std::unexpected(column_conversion_error(5, "unknown follow-up mode"));
  }
  auto status = row.text(6);
  auto error = row.optional_text(7);
  auto run_id = row.optional_text(8);
  auto revision = row.integer(9);
  auto created_at = row.optional_integer(10);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!error) return std::unexpected(std::move(error.error()));
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  f.request = std::move(*request);
  f.profile = std::move(*profile);
  f.mode = *mode == "steer" ? FollowupMode::steer : FollowupMode::queue;
  // The status stays plain text and is not checked against a list; the functions below compare it
  // with literal words.
  f.status = std::move(*status);
  f.error = std::move(*error);
  f.run_id = std::move(*run_id);
  f.revision = *revision;
  f.created_at = *created_at;
  return f;
}

// Must write the same two words that read_followup accepts, or the stored row could no longer be
// loaded.
std::string_view mode_text(FollowupMode mode) { return mode == FollowupMode::steer ? "steer" : "queue"; }

// Expects SQL of the form SELECT EXISTS(...), which yields one row even when nothing matches.
StoreResult<bool> followups_exists(Connection& db, std::string_view sql, std::string_view id) {
  return db.query_row(sql, [](const Row& row) { return row.flag(0); }, id);
}

// Whether `run` takes steering with `profile` and `selection`: the same model
// profile and the same selection as the run's own submission.
StoreResult<bool> same_model(Connection& db, const Run& run, const ModelProfile& profile,
                             const std::optional<ModelSelection>& selection) {
  // Comparing the profiles first saves the database lookup when they already differ.
  if (run.profile != profile) return false;
  auto submitted = submission_for_run(db, run.id);
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  // A message without a selection does not match a run that was submitted with one.
  return *submitted == selection;
}

// Turns "no such row" into an error with the caller's message, for callers that cannot go on
// without the follow-up.
StoreResult<Followup> reloaded(Connection& db, std::string_view id, std::string_view missing) {
  auto loaded = load_followup(db, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(StoreError::message(missing));
  return std::move(**loaded);
}

// Checks a new message without writing anything. It runs after followup_original has found no row
// for the id, so a repeated request does not reach these tests.
StoreResult<void> check_enqueue(Connection& db, const FollowupRequest& request, const ModelProfile& profile) {
  const ComposerRequest& composer = request.request;
  const std::string& id = composer.client_request_id;
  if (auto valid = validate_text(id, base::text_limits::kRequestId); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (!base::parse_uuid(id)) return std::unexpected(StoreError::message(kRequestIdInvalidMessage));
  auto abandoned = followups_exists(db, "SELECT EXISTS(SELECT 1 FROM abandoned_submissions WHERE request_id=?1)", id);
  if (!abandoned) return std::unexpected(std::move(abandoned.error()));
  if (*abandoned) return std::unexpected(StoreError::message(kRequestAbandonedMessage));
  // dispatch_followup later uses the follow-up's id as the run's client_request_id, so an id that
  // a run already carries cannot be taken here.
  auto used = followups_exists(db, "SELECT EXISTS(SELECT 1 FROM runs WHERE client_request_id=?1)", id);
  if (!used) return std::unexpected(std::move(used.error()));
  if (*used) return std::unexpected(StoreError::message(kRequestUsedMessage));

  auto active = active_run_of_thread(db, composer.thread_id.value_or(""));
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return std::unexpected(StoreError::message(kTurnOverMessage));
  const Run& run = **active;
  // The test for a missing thread id comes first because the later operands dereference it. The
  // run id must match too: a message written during run A is refused once run B is the active one.
  if (!composer.thread_id || request.run_id != run.id || run.thread_id != *composer.thread_id ||
      (run.status != RunStatus::queued && run.status != RunStatus::running)) {
    return std::unexpected(StoreError::message(kNotCurrentRunMessage));
  }
  auto thread = load_thread(db, *composer.thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // A retry is refused because dispatch_followup creates its run with no retry_of, so the link
  // would be lost.
  if (thread->archived || thread->workspace_id != composer.workspace_id || composer.retry_of) {
    return std::unexpected(StoreError::message(kThreadInvalidMessage));
  }
  if (auto open = catalog::check_workspace(db, thread->workspace_id); !open) return open;
  if (auto text = validate_message_text(composer); !text) return text;
  auto pending = pending_followups(db, *composer.thread_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // The count is taken before the insert: with a limit of 20, a thread holding 19 accepts one more
  // and a thread holding 20 refuses. Paused, sending and uncertain messages count as well.
  if (pending->size() >= kMaxPendingFollowups) {
    return std::unexpected(StoreError::message(kTooManyPendingMessage));
  }
  // Steering joins a turn whose model is already set, so a different model cannot be honoured. A
  // queued message skips this test, since its own run is created with its own profile.
  if (request.mode == FollowupMode::steer) {
    auto same = same_model(db, run, profile, composer.selection);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) return std::unexpected(StoreError::message(kSteerModelMessage));
  }
  return {};
}

}  // namespace

// An unknown id gives an empty optional, not an error; reloaded is the variant that fails.
StoreResult<std::optional<Followup>> load_followup(Connection& connection, std::string_view id) {
  static const std::string sql = "SELECT " + std::string(kFollowupColumns) + " FROM followups WHERE id=?1";
  return connection.query_optional(sql, read_followup, id);
}

// Wider than the status 'pending': it also returns paused, sending and uncertain rows, so callers
// that want just the sendable ones must filter. Ordering by rowid puts the oldest message first,
// which gives begin_steer_delivery its sending order.
StoreResult<std::vector<Followup>> pending_followups(Connection& connection, std::string_view thread_id) {
  static const std::string sql = "SELECT " + std::string(kFollowupColumns) +
                                 " FROM followups WHERE thread_id=?1 AND status NOT IN "
                                 "('delivered','dispatched','cancelled') ORDER BY rowid";
  return connection.query_all(sql, read_followup, thread_id);
}

// Makes enqueueing repeatable. An unknown id gives an empty optional, the same request again gives
// the follow-up in its present state, and a different request under the same id is an error.
StoreResult<std::optional<Followup>> followup_original(Connection& connection,
                                                       const FollowupRequest& request) {
  const std::string& id = request.request.client_request_id;
  // Compares with the original column, which resend_followup leaves alone when it edits the
  // request column. A client that repeats its first request after an edit is therefore still
  // recognised.
  auto original = connection.query_optional("SELECT original FROM followups WHERE id=?1",
                                            [](const Row& row) { return row.json_text(0); }, id);
  if (!original) return std::unexpected(std::move(original.error()));
  if (!*original) return std::optional<Followup>();
  auto stored = from_json<FollowupRequest>(**original);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored != request) return std::unexpected(StoreError::message(kRequestReusedMessage));
  return load_followup(connection, id);
}

// Writes the row, its attachments and the store revision as separate statements, so it has to run
// inside the caller's savepoint.
StoreResult<void> insert_followup(Store& store, const FollowupRequest& request, const ModelProfile& profile) {
  Connection& db = store.connection();
  const ComposerRequest& composer = request.request;
  // The composer request goes in twice: within original, kept for comparing repeats, and as
  // request, which later edits replace. The client's request id becomes the follow-up's id, and
  // the run it was addressed to becomes its anchor.
  auto inserted = db.execute(
      "INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status,created_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,'pending',?8)",
      composer.client_request_id, composer.thread_id, request.run_id, to_json(request), to_json(composer),
      to_json(profile), mode_text(request.mode), base::now_ms());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (auto attached = followup_inputs::attach(store, composer.client_request_id, composer); !attached) {
    return attached;
  }
  return Store::bump_revision(db);
}

StoreResult<Followup> enqueue_followup(Store& store, const FollowupRequest& request,
                                       const ModelProfile& profile) {
  Connection& db = store.connection();
  // Looked up before the checks, so that repeating a request that was already stored succeeds even
  // if the run has ended or the thread has reached its limit since.
  auto original = followup_original(db, request);
  if (!original) return std::unexpected(std::move(original.error()));
  if (*original) return std::move(**original);
  if (auto checked = check_enqueue(db, request, profile); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // If an attachment is refused, the savepoint takes the follow-up row back with it, and the same
  // id can be sent again.
  if (auto stored = in_savepoint(db, "enqueue_followup", [&] { return insert_followup(store, request, profile); });
      !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // Read back because the insert leaves some columns, such as revision, to the database, and the
  // caller needs that revision for resend_followup.
  return reloaded(db, request.request.client_request_id, kFollowupSaveFailedMessage);
}

// Applies a user's action to a message that is waiting: edit, pause, queue, steer or delete. The
// action first sets mode, status and anchor on a local copy, and a single UPDATE then writes them,
// so a refused action changes nothing in the row.
StoreResult<Followup> resend_followup(Store& store, std::string_view id, std::int64_t revision,
                                      std::string_view action, const std::optional<std::string>& prompt) {
  Connection& db = store.connection();
  auto loaded = reloaded(db, id, kFollowupMissingMessage);
  if (!loaded) return loaded;
  Followup followup = std::move(*loaded);
  // Guards against acting on an outdated view. If the caller saw revision 3 and
  // begin_steer_delivery has since made it 4, the action is refused.
  if (followup.revision != revision) return std::unexpected(StoreError::message(kStaleMessage));
  // The engine may already have received an uncertain message, so sending it again could deliver
  // it twice; deleting it is the one action left. Messages in state sending, delivered, dispatched
  // or cancelled accept no action at all.
  if (followup.status == "uncertain") {
    if (action != "delete") return std::unexpected(StoreError::message(kUncertainMessage));
  } else if (followup.status != "pending" && followup.status != "paused") {
    return std::unexpected(StoreError::message(kStaleMessage));
  }

  std::string status;
  if (action == "edit") {
    if (!prompt) return std::unexpected(StoreError::message(kPromptMissingMessage));
    followup.request.prompt = *prompt;
    if (auto text = validate_message_text(followup.request); !text) {
      return std::unexpected(std::move(text.error()));
    }
    // An edited message is paused even if it was pending, because both delivery paths take pending
    // rows only. It goes out after a separate queue or steer action.
    status = "paused";
  } else if (action == "pause") {
    status = "paused";
  } else if (action == "queue") {
    // The anchor keeps its old run id, which does no harm: dispatch_followup does not read it.
    followup.mode = FollowupMode::queue;
    status = "pending";
  } else if (action == "steer") {
    // The run this message was first meant for may have ended, so steering looks up the thread's
    // active run and applies the same model test as enqueueing.
    auto active = active_run_of_thread(db, followup.thread_id);
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active || (*active)->thread_id != followup.thread_id ||
        ((*active)->status != RunStatus::queued && (*active)->status != RunStatus::running)) {
      return std::unexpected(StoreError::message(kNoSteerableRunMessage));
    }
    auto same = same_model(db, **active, followup.profile, followup.request.selection);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) return std::unexpected(StoreError::message(kResteerModelMessage));
    followup.mode = FollowupMode::steer;
    // Without the new anchor begin_steer_delivery would skip the message, since it matches the
    // anchor against the run being steered.
    followup.anchor_run_id = (*active)->id;
    status = "pending";
  } else if (action == "delete") {
    // The row stays in the table, so the id remains taken: repeating the original request returns
    // the cancelled message and does not create a new one.
    status = "cancelled";
  } else {
    return std::unexpected(StoreError::message(kActionInvalidMessage));
  }

  // Clears the error left by an earlier pause, since the user has now dealt with the message.
  if (auto updated = db.execute(
          "UPDATE followups SET request=?2,mode=?3,status=?4,error=NULL,anchor_run_id=?5,"
          "revision=revision+1 WHERE id=?1",
          id, to_json(followup.request), mode_text(followup.mode), status, followup.anchor_run_id);
      !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  if (auto bumped = Store::bump_revision(db); !bumped) return std::unexpected(std::move(bumped.error()));
  // The returned copy carries the raised revision, which the caller must pass with its next
  // action.
  return reloaded(db, id, kFollowupMissingMessage);
}

// Without a thread id it covers the whole table. Pending messages were not handed over and become
// paused; for those in state sending the outcome is unknown, so they become uncertain. Both
// statuses keep a message from going out until the user acts.
StoreResult<void> pause_pending_followups(Connection& connection,
                                          const std::optional<std::string>& thread_id,
                                          std::string_view error) {
  // One thread's follow-ups are found through the thread's index; all of
  // them (once, when the store opens) by reading the table.
  auto paused =
      thread_id ? connection.execute(
                      "UPDATE followups SET status=CASE WHEN status='sending' THEN 'uncertain' ELSE 'paused' END,"
                      "error=?2,revision=revision+1 WHERE thread_id=?1 AND status IN ('pending','sending')",
                      *thread_id, error)
                : connection.execute(
                      "UPDATE followups SET status=CASE WHEN status='sending' THEN 'uncertain' ELSE 'paused' END,"
                      "error=?1,revision=revision+1 WHERE status IN ('pending','sending')",
                      error);
  if (!paused) return std::unexpected(std::move(paused.error()));
  // Raised also when nothing was paused: every open of the database passes
  // here, so the revision rises once per start, and readers that cache by
  // revision see a new process.
  return Store::bump_revision(connection);
}

// Picks the oldest steering message that can go into this run and claims it, one per call. An
// empty result means there is nothing to send now, including when the run is not yet, or no
// longer, running.
StoreResult<std::optional<Followup>> begin_steer_delivery(Store& store, std::string_view run_id) {
  Connection& db = store.connection();
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != RunStatus::running) return std::optional<Followup>();
  auto pending = pending_followups(db, run->thread_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  for (const Followup& followup : *pending) {
    // A paused or uncertain message, a queued one, or one anchored to another run is passed over
    // without blocking those behind it.
    if (followup.status != "pending" || followup.mode != FollowupMode::steer ||
        followup.anchor_run_id != run_id) {
      continue;
    }
    // A follow-up whose id equals a question id in a request_user_input call of this run is the
    // answer to that question, and answer_sync_question settles it. With the result
    // {"questions":[{"id":"A"}]}, follow-up A is skipped here and follow-up B can still be sent.
    auto answers_question = db.query_row(
        "SELECT EXISTS(SELECT 1 FROM tool_calls t,json_each(t.result,'$.questions') q\n"
        "             WHERE t.run_id=?1 AND t.name=?2 AND json_extract(q.value,'$.id')=?3)",
        [](const Row& row) { return row.flag(0); }, run_id, "request_user_input", followup.id);
    if (!answers_question) return std::unexpected(std::move(answers_question.error()));
    if (*answers_question) continue;
    // Marked before it is handed to the caller. If the process stops before finish_steer, the row
    // is found as sending and becomes uncertain, where a row still pending would look unsent.
    if (auto sending = db.execute("UPDATE followups SET status='sending',revision=revision+1 WHERE id=?1",
                                  followup.id);
        !sending) {
      return std::unexpected(std::move(sending.error()));
    }
    if (auto bumped = Store::bump_revision(db); !bumped) return std::unexpected(std::move(bumped.error()));
    return load_followup(db, followup.id);
  }
  return std::optional<Followup>();
}

// Records how a delivery ended. No error means delivered; with an error, the uncertain flag
// chooses between uncertain and paused, that is, between "may have arrived" and "can be sent
// again".
StoreResult<void> finish_steer(Store& store, std::string_view id, std::string_view turn_id,
                               const std::optional<std::string>& error, bool uncertain) {
  Connection& db = store.connection();
  auto loaded = reloaded(db, id, kFollowupMissingMessage);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const Followup& followup = *loaded;
  // A repeated confirmation ends here, which keeps the message from entering the conversation
  // twice.
  if (followup.status == "delivered") return {};
  // Uncertain is accepted as well, so a confirmation that arrives late can still turn the message
  // into delivered.
  if (followup.status != "sending" && followup.status != "uncertain") {
    return std::unexpected(StoreError::message(kSteerStateMessage));
  }
  const std::string_view status = !error ? "delivered" : uncertain ? "uncertain" : "paused";
  // The conversation item and the new status go together: if either write fails, the message is
  // neither shown as sent nor marked delivered.
  return in_savepoint(db, "finish_steer", [&]() -> StoreResult<void> {
    if (!error) {
      std::string text = followup.request.prompt;
      auto attachments = followup_attachments(store, id);
      if (!attachments) return std::unexpected(std::move(attachments.error()));
      for (std::size_t i = 0; i < attachments->size(); ++i) {
        // The first name gets the heading and later ones a separator: for a.pdf and b.csv the text
        // ends in "附件：a.pdf、b.csv" after a blank line.
        text += i == 0 ? "\n\n附件：" : "、";
        text += (*attachments)[i].name;
      }
      auto turn = current_engine_turn(db, followup.anchor_run_id);
      if (!turn) return std::unexpected(std::move(turn.error()));
      // The confirmation must name the turn the anchor run is in now. On a mismatch the savepoint
      // ends with an error and the follow-up keeps its status.
      if (*turn != turn_id) return std::unexpected(StoreError::message(kSteerTurnMessage));
      // Appends after the run's last item: a highest sequence of 7 gives 8, and a run without
      // items starts at 1. The source id is built from the follow-up's id, which ties the item to
      // its message.
      if (auto item = db.execute(
              "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,revision) "
              "VALUES(?1,?2,?3,(SELECT COALESCE(MAX(sequence),0)+1 FROM conversation_items WHERE run_id=?2),"
              "'user',NULL,?4,'completed',1)",
              new_id(), followup.anchor_run_id, "followup/" + followup.id, text);
          !item) {
        return std::unexpected(std::move(item.error()));
      }
    }
    // Without an error this stores NULL, which also removes the text left by an earlier uncertain
    // result.
    if (auto updated = db.execute("UPDATE followups SET status=?2,error=?3,revision=revision+1 WHERE id=?1",
                                  id, status, error);
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return Store::bump_revision(db);
  });
}

// Clears up what an ended run leaves behind. Steering messages still in state sending become
// uncertain and unsent ones become paused, each with its own reason.
StoreResult<void> settle_followups_after_run(Connection& connection, std::string_view run_id) {
  // A follow-up is addressed to a run of its own thread: the run's are found
  // among the thread's unfinished ones, through the thread's index.
  auto unconfirmed = connection.execute(
      "UPDATE followups SET status='uncertain',error=?2,revision=revision+1 "
      "WHERE thread_id=(SELECT thread_id FROM runs WHERE id=?1) AND status='sending' AND anchor_run_id=?1",
      run_id, followup_errors::kSteerUnconfirmed);
  if (!unconfirmed) return std::unexpected(std::move(unconfirmed.error()));
  // The mode test spares queued messages: those wait for the run to end and must stay pending for
  // dispatch_followup.
  auto unsent = connection.execute(
      "UPDATE followups SET status='paused',error=?2,revision=revision+1 "
      "WHERE thread_id=(SELECT thread_id FROM runs WHERE id=?1) AND status='pending' AND anchor_run_id=?1 "
      "AND mode='steer'",
      run_id, followup_errors::kSteerNotSent);
  if (!unsent) return std::unexpected(std::move(unsent.error()));
  // Raised after every ended run, also when no follow-up waited on it.
  return Store::bump_revision(connection);
}

// Turns a pending queued message into a run. Run, attachments, submission and the dispatched
// status are written in one savepoint, so a failure leaves the message pending and it can be
// dispatched again.
StoreResult<Run> dispatch_followup(Store& store, std::string_view id) {
  Connection& db = store.connection();
  auto loaded = reloaded(db, id, kFollowupMissingMessage);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const Followup& followup = *loaded;
  // Also stops a second dispatch of the same message, because the first one leaves it dispatched.
  if (followup.status != "pending" || followup.mode != FollowupMode::queue) {
    return std::unexpected(StoreError::message(kNotQueuedMessage));
  }
  return in_savepoint(db, "dispatch_followup", [&]() -> StoreResult<Run> {
    const std::string& prompt = followup.request.prompt;
    NewRun request{.thread_id = followup.thread_id,
                   .client_request_id = followup.id,
                   .prompt = base::is_blank(prompt) ? std::string(kEmptyPromptRunText) : prompt,
                   .retry_of = std::nullopt};
    // Uses the profile stored with the message, which may differ from that of the run it waited
    // for.
    auto created = create_run(db, request, followup.profile);
    if (!created) return std::unexpected(std::move(created.error()));
    const std::string& run_id = created->run.id;
    // Copies the links with their positions, so the run sees the attachments in the order of the
    // message; the follow-up keeps its own rows.
    if (auto inputs = db.execute(
            "INSERT INTO run_attachments SELECT ?2,attachment_id,position FROM followup_inputs WHERE followup_id=?1",
            id, run_id);
        !inputs) {
      return std::unexpected(std::move(inputs.error()));
    }
    // Stores the current request, including edits made through resend_followup, not the original
    // one.
    if (auto submission = db.execute("INSERT INTO submissions VALUES(?1,?2,?3)", id,
                                     to_json(followup.request), run_id);
        !submission) {
      return std::unexpected(std::move(submission.error()));
    }
    if (auto dispatched = db.execute(
            "UPDATE followups SET status='dispatched',run_id=?2,revision=revision+1 WHERE id=?1", id, run_id);
        !dispatched) {
      return std::unexpected(std::move(dispatched.error()));
    }
    // Moved last, because run_id refers to a string inside created->run and the statements above
    // still read it.
    return std::move(created->run);
  });
}

// Closes a request_user_input call: settles the follow-ups that answer its questions, marks the
// stored result as resolved and refreshes the call's conversation item. The question's id is also
// the id of its answering follow-up, which is how the two are matched.
StoreResult<void> answer_sync_question(Store& store, std::string_view run_id, std::string_view turn_id,
                                       std::string_view call_id, bool check_running) {
  constexpr std::string_view kQuestionMissingMessage = "同步问题不存在";
  constexpr std::string_view kQuestionRecordInvalidMessage = "问题记录无效";
  Connection& db = store.connection();
  auto call = runs::question_call(db, run_id, call_id);
  if (!call) return std::unexpected(std::move(call.error()));
  if (!*call || (*call)->name != "request_user_input") {
    return std::unexpected(StoreError::message(kQuestionMissingMessage));
  }
  // With exceptions turned off, malformed JSON gives a discarded value. That is not an object, so
  // it ends in the invalid-record error below.
  const auto result = nlohmann::json::parse((*call)->result, nullptr, false);
  // A call that is already resolved succeeds without further writes. The is_object test has to
  // come first, because value() throws on other JSON types.
  if (result.is_object() && result.value("resolved", nlohmann::json()) == true) return {};

  // Stays false when the caller did not ask for the check, and answers in state sending then end
  // as uncertain, not delivered.
  bool running = false;
  if (check_running) {
    auto run = load_run_row(db, run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    running = run->status == RunStatus::running;
  }
  if (!result.is_object() || !result.contains("questions") || !result["questions"].is_array()) {
    return std::unexpected(StoreError::message(kQuestionRecordInvalidMessage));
  }
  // Checks the whole list before the first write. Otherwise a malformed third question would
  // surface after the answers to the first two had been settled.
  for (const auto& question : result["questions"]) {
    if (!question.is_object() || !question.contains("id") || !question["id"].is_string()) {
      return std::unexpected(StoreError::message(kQuestionRecordInvalidMessage));
    }
  }
  for (const auto& question : result["questions"]) {
    const std::string id = question["id"].get<std::string>();
    auto followup = load_followup(db, id);
    if (!followup) return std::unexpected(std::move(followup.error()));
    // A question without a follow-up has no answer to settle, and that does not prevent the call
    // from being resolved.
    if (!*followup) continue;
    if ((*followup)->status == "sending") {
      // While the run is still running, the answer counts as received and finish_steer adds it to
      // the conversation. Otherwise it gets an error together with the uncertain flag.
      const std::optional<std::string> error =
          running ? std::nullopt : std::optional<std::string>(followup_errors::kAnswerUnconfirmed);
      if (auto finished = finish_steer(store, id, turn_id, error, !running); !finished) return finished;
    } else if ((*followup)->status == "pending") {
      // begin_steer_delivery skips answers to questions, so one that is still pending was not
      // handed over by it and can be paused, not made uncertain.
      if (auto paused = db.execute(
              "UPDATE followups SET status='paused',error=?2,revision=revision+1 WHERE id=?1", id,
              followup_errors::kAnswerNotSent);
          !paused) {
        return std::unexpected(std::move(paused.error()));
      }
    }
  }
  // json('true') stores a JSON boolean. A bare 'true' would be stored as a string, and the
  // resolved test near the top would not recognise it.
  if (auto resolved = db.execute(
          "UPDATE tool_calls SET result=json_set(result,'$.resolved',json('true')) WHERE run_id=?1 AND call_id=?2",
          run_id, call_id);
      !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  // Read again after the update, so that the conversation item is built from the result that
  // includes the resolved mark.
  auto stored = db.query_row(
      "SELECT name,arguments,result,error,status FROM tool_calls WHERE run_id=?1 AND call_id=?2",
      [&](const Row& row) -> StoreResult<ToolCall> {
        ToolCall tool;
        tool.run_id = std::string(run_id);
        tool.call_id = std::string(call_id);
        auto name = row.text(0);
        if (!name) return std::unexpected(std::move(name.error()));
        tool.name = std::move(*name);
        // Columns 1 to 3 fill arguments, result and error in this order, hence the index column -
        // 1; the order must match the SELECT.
        nlohmann::json* values[] = {&tool.arguments.value(), &tool.result.value(), &tool.error.value()};
        for (int column = 1; column <= 3; ++column) {
          auto text = row.json_text(column);
          if (!text) return std::unexpected(std::move(text.error()));
          *values[column - 1] = nlohmann::json::parse(*text, nullptr, false);
          if (values[column - 1]->is_discarded()) {
            return std::unexpected(column_conversion_error(column, "invalid JSON"));
          }
        }
        auto status = row.text(4);
        if (!status) return std::unexpected(std::move(status.error()));
        tool.status = std::move(*status);
        return tool;
      },
      run_id, call_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto item = ensure_tool_item(db, *stored); !item) return item;
  return Store::bump_revision(db);
}

}  // namespace kestrova::core
