/*
 * Takes runs through their life in the database: a run is created as queued together with its two
 * messages, moves to running once an engine turn is linked to it, and is ended in a terminal
 * status. Rows become structs through mappers that read columns by position, so each mapper
 * depends on the column order of its SELECT. The functions that change a run check their input and
 * the run's state first, then put their writes in one savepoint or transaction that also bumps the
 * store revision. A terminal run is not changed again: late calls get false or the stored status
 * back.
 */
#include <kestrova/core/runs.hpp>

#include <kestrova/base/ids.hpp>
#include <kestrova/base/json.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/core/artifacts.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/notifications.hpp>
#include <kestrova/core/questions.hpp>
#include <kestrova/core/records/composer_request.hpp>

#include "row_fields.hpp"

namespace kestrova::core {

// The numbers are positions in RUN_COLUMNS, so that list and this chain must change together. The
// error, retry_of and finished_at columns are read as optional because a fresh run has not failed
// or finished and need not be a retry.
StoreResult<Run> run_from_row(const Row& row) {
  Run run;
  return RowFields(row)
      .text(0, run.id)
      .text(1, run.thread_id)
      .text(2, run.client_request_id)
      .spelling(3, run.status)
      .json(4, run.profile)
      .text(5, run.prompt)
      .optional_text(6, run.error)
      .optional_text(7, run.retry_of)
      .integer(8, run.created_at)
      .integer(9, run.content_schema)
      .optional_integer(10, run.finished_at)
      .result(std::move(run));
}

// Fills a message the caller owns, so a query with further columns can use it too, provided its
// first five are id, run_id, role, content and partial in this order.
StoreResult<void> read_message_row(const Row& row, Message& message) {
  return RowFields(row)
      .text(0, message.id)
      .text(1, message.run_id)
      .text(2, message.role)
      .text(3, message.content)
      .flag(4, message.partial)
      .done();
}

StoreResult<Message> message_from_row(const Row& row) {
  Message message;
  if (auto read = read_message_row(row, message); !read) return std::unexpected(std::move(read.error()));
  return message;
}

// Expects seven columns in the order in which record_tool_call inserts them. Arguments, result and
// error are stored as JSON text and parsed here, unlike in runs::question_call, which hands the
// text on.
StoreResult<void> read_tool_call_row(const Row& row, ToolCall& call) {
  return RowFields(row)
      .text(0, call.run_id)
      .text(1, call.call_id)
      .text(2, call.name)
      .json(3, call.arguments)
      .json(4, call.result)
      .json(5, call.error)
      .text(6, call.status)
      .done();
}

StoreResult<ToolCall> tool_call_from_row(const Row& row) {
  ToolCall call;
  if (auto read = read_tool_call_row(row, call); !read) return std::unexpected(std::move(read.error()));
  return call;
}

// Keeps two failures apart: a query that fails passes on its own error, while an id without a row
// becomes a message that the run does not exist. Callers therefore never have to handle an empty
// run.
StoreResult<Run> load_run_row(Connection& connection, std::string_view run_id) {
  static const std::string sql = "SELECT " + std::string(RUN_COLUMNS) + " FROM runs WHERE id=?1";
  auto run = connection.query_optional(sql, run_from_row, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return std::unexpected(StoreError::message("执行记录不存在"));
  return std::move(**run);
}

// Passes at once when the run is not a retry. Otherwise the target must exist, belong to the same
// thread and have ended without success: a failed run of another thread is refused, and so is a
// succeeded, queued, running or cancelling run of this one.
StoreResult<void> check_retry_target(Connection& connection, std::string_view thread_id,
                                     const std::optional<std::string>& retry_of) {
  if (!retry_of) return {};
  auto target = load_run_row(connection, *retry_of);
  if (!target) return std::unexpected(std::move(target.error()));
  const bool retryable = target->status == RunStatus::failed ||
                         target->status == RunStatus::cancelled ||
                         target->status == RunStatus::interrupted;
  if (target->thread_id != thread_id || !retryable) {
    return std::unexpected(StoreError::message("只能重试本会话中失败、取消或中断的执行"));
  }
  return {};
}

// An empty thread has no maximum, so COALESCE gives 0 and the result is 1; with a highest sequence
// of 6 it is 7. The number is only read, not reserved, so the caller has to insert within the same
// transaction or savepoint.
StoreResult<std::int64_t> next_message_sequence(Connection& connection,
                                                std::string_view thread_id) {
  return connection.query_row("SELECT COALESCE(MAX(sequence),0)+1 FROM messages WHERE thread_id=?1",
                              [](const Row& row) { return row.integer(0); }, thread_id);
}

std::string new_id() { return base::new_uuid_v4(); }

namespace {

constexpr std::string_view kCreateRunSavepoint = "create_run";

std::unexpected<StoreError> runs_refuse(std::string_view text) {
  return std::unexpected(StoreError::message(text));
}

// Keeps only the verdict of validate_text and drops the text it returns. It suits ids that are
// stored as they came in; create_run calls validate_text directly for the prompt because it goes
// on with the returned text.
StoreResult<void> runs_check_text(std::string_view text, std::size_t limit) {
  if (auto valid = validate_text(text, limit); !valid) return std::unexpected(valid.error());
  return {};
}

// For statements whose sole parameter is the run id. The count of changed rows is dropped, so an
// update that matches nothing counts as success.
StoreResult<void> runs_execute(Connection& connection, std::string_view sql, std::string_view run_id) {
  auto changed = connection.execute(sql, run_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// Looks up by thread and request id together, so the same request id in another thread is not
// found here. No match is an empty optional, not an error.
StoreResult<std::optional<Run>> run_of_request(Connection& connection, std::string_view thread_id,
                                               std::string_view client_request_id) {
  static const std::string sql = "SELECT " + std::string(RUN_COLUMNS) +
                                 " FROM runs WHERE thread_id=?1 AND client_request_id=?2";
  return connection.query_optional(sql, run_from_row, thread_id, client_request_id);
}

// The checks of a new run in the thread: the thread is live, its workspace
// usable, the thread not archived and without an active run.
StoreResult<void> check_thread_takes_run(Connection& connection, std::string_view thread_id) {
  auto thread = load_thread(connection, thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (auto workspace = catalog::check_workspace(connection, thread->workspace_id); !workspace) {
    return workspace;
  }
  // The first failing check decides the message: an archived thread that also has an active run is
  // reported as archived.
  if (thread->archived) return runs_refuse("请先恢复已归档会话");
  auto active = active_run_of_thread(connection, thread_id);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) return runs_refuse("本会话已有研究正在执行，请追加消息、停止或等待完成");
  return {};
}

// The rows of a new queued run, inside the caller's savepoint.
StoreResult<void> insert_run(Connection& db, std::string_view run_id, const NewRun& request,
                             std::string_view prompt, const ModelProfile& profile) {
  // The run keeps its own JSON copy of the profile, which create_run later compares when the same
  // request comes in again.
  const std::string profile_text = base::json::to_string(profile);
  auto run = db.execute(
      "INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,retry_of,created_at,"
      "content_schema) VALUES(?1,?2,?3,'queued',?4,?5,?6,?7,1)",
      run_id, request.thread_id, request.client_request_id, profile_text, prompt,
      request.retry_of, base::now_ms());
  if (!run) return std::unexpected(std::move(run.error()));
  // Copies the directories of the thread's workspace to the run. When the joins find nothing, for
  // example because the thread has no thread_projects row, the SELECT is empty, no row is written
  // and this is no error.
  auto directories = db.execute(
      "INSERT INTO run_directories SELECT ?1,d.directories FROM workspace_directories d JOIN "
      "threads t ON t.workspace_id=d.workspace_id JOIN thread_projects p ON p.thread_id=t.id "
      "WHERE t.id=?2",
      run_id, request.thread_id);
  if (!directories) return std::unexpected(std::move(directories.error()));
  // The thread's current goal (at most one) is found through its index.
  auto goal_run = db.execute(
      "INSERT INTO goal_runs(run_id,goal_id,started_at) SELECT ?1,id,?3 FROM goals "
      "WHERE thread_id=?2 AND status IN ('active','paused','blocked') AND status='active'",
      run_id, request.thread_id, base::now_ms());
  if (!goal_run) return std::unexpected(std::move(goal_run.error()));

  // Has to be read before the messages go in: it numbers them and also tells the title update
  // below whether the thread was empty.
  auto first = next_message_sequence(db, request.thread_id);
  if (!first) return std::unexpected(std::move(first.error()));
  struct NewMessage {
    std::string_view role;
    std::string_view content;
    int partial;
  };
  // The prompt is complete from the start, while the assistant's message begins empty and partial
  // and waits for the reply. With a first sequence of 7 they get 7 and 8, so the question sorts
  // before its answer.
  const NewMessage messages[] = {{"user", prompt, 0}, {"assistant", "", 1}};
  for (std::int64_t i = 0; i < 2; ++i) {
    const NewMessage& message = messages[i];
    auto inserted = db.execute(
        "INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        new_id(), request.thread_id, run_id, *first + i, message.role, message.content,
        message.partial);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }

  // A sequence of 1 means this prompt opens the thread, and only then, and only while the title is
  // still pending, is a title derived from it. Later runs move updated_at but leave the title
  // alone.
  auto titled = db.execute(
      "UPDATE threads SET updated_at=?1,title=CASE WHEN ?3=1 AND title_state='pending' THEN ?4 "
      "ELSE title END WHERE id=?2",
      base::now_ms(), request.thread_id, *first, derive_thread_title(prompt));
  if (!titled) return std::unexpected(std::move(titled.error()));
  return Store::bump_revision(db);
}

// What ending `run_id` with the terminal `status` writes, inside the
// caller's transaction: its running calls and streaming items interrupted,
// its assistant message final only when it succeeded, and the turn
// notification unless the user stopped it (`previous` is its status before).
StoreResult<void> write_end(Connection& db, std::string_view run_id, RunStatus previous,
                            RunStatus status, const std::optional<std::string>& error) {
  if (auto calls = runs_execute(
          db, "UPDATE tool_calls SET status='interrupted' WHERE run_id=?1 AND status='running'",
          run_id);
      !calls) {
    return calls;
  }
  auto ended = db.execute("UPDATE runs SET status=?1,error=?2,finished_at=?3 WHERE id=?4",
                          run_status_name(status), error, base::now_ms(), run_id);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (auto items = interrupt_streaming_items(db, run_id); !items) {
    return std::unexpected(std::move(items.error()));
  }
  // Succeeded writes 0; failed, cancelled and interrupted write 1, so a reply that was cut off
  // stays marked as partial. The role filter leaves the user's message out.
  auto partial = db.execute("UPDATE messages SET partial=?1 WHERE run_id=?2 AND role='assistant'",
                            status == RunStatus::succeeded ? 0 : 1, run_id);
  if (!partial) return std::unexpected(std::move(partial.error()));
  // Both tests are needed. A queued run that is stopped goes straight to cancelled, which the
  // first test catches; a running one is cancelling first and may then end as failed or
  // interrupted, which only the second test recognises as a stop by the user.
  if (status != RunStatus::cancelled && previous != RunStatus::cancelling) {
    if (auto queued =
            queue_desktop_notification(db, kTurnNotification, run_id, kTurnFinishedSource);
        !queued) {
      return queued;
    }
  }
  return Store::bump_revision(db);
}

// The status of a ToolCall is plain text, so this list decides what may be stored. Of the five
// values only running can still be replaced later, as the upsert in record_tool_call shows.
bool is_tool_status(std::string_view status) {
  return status == "running" || status == "completed" || status == "failed" ||
         status == "cancelled" || status == "interrupted";
}

}  // namespace

// May be repeated with the same client request id: the first call inserts the run and returns it
// with true, a resend returns the stored run with false. The lookup has to come before the thread
// checks, because the run made by the first call would otherwise make the thread look busy and the
// resend would be refused.
StoreResult<CreatedRun> create_run(Connection& connection, const NewRun& request,
                                   const ModelProfile& profile) {
  auto prompt = validate_text(request.prompt, kPromptLimit);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  if (auto valid = runs_check_text(request.client_request_id, kClientRequestIdLimit); !valid) {
    return std::unexpected(valid.error());
  }

  auto earlier = run_of_request(connection, request.thread_id, request.client_request_id);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier) {
    const Run& run = **earlier;
    // Compares the validated prompt, since that is the form insert_run stored; the raw text could
    // differ from it on an honest resend. The same id with another prompt, retry target or profile
    // is refused rather than answered with a run the caller did not ask for.
    if (run.prompt == *prompt && run.retry_of == request.retry_of && run.profile == profile) {
      return CreatedRun{run, false};
    }
    return runs_refuse("同一请求标识不能用于不同内容");
  }

  if (auto takes = check_thread_takes_run(connection, request.thread_id); !takes) {
    return std::unexpected(takes.error());
  }
  if (auto retry = check_retry_target(connection, request.thread_id, request.retry_of); !retry) {
    return std::unexpected(retry.error());
  }

  // Made outside the savepoint so that the finished row can be loaded by it afterwards.
  const std::string run_id = new_id();
  // Either all rows of the run appear or none, so a failure halfway leaves no run without
  // messages. A savepoint, unlike BEGIN, also works inside a transaction the caller has already
  // opened.
  auto inserted = in_savepoint(connection, kCreateRunSavepoint, [&] {
    return insert_run(connection, run_id, request, *prompt, profile);
  });
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Reads the row back so that the result holds what was stored, such as the creation time and the
  // initial status, instead of a second copy built by hand.
  auto run = load_run_row(connection, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  return CreatedRun{std::move(*run), true};
}

// Returns the status the run has after the call. A running run only becomes cancelling, a queued
// one is cancelled at once, and one that is cancelling or terminal is reported as it is, so asking
// twice does no harm.
StoreResult<RunStatus> request_cancel_run(Store& store, std::string_view run_id) {
  Connection& db = store.connection();
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  switch (run->status) {
    case RunStatus::running:
      return in_transaction(db, [&]() -> StoreResult<RunStatus> {
        // This only marks the run. It still counts as unfinished until finish_run ends it, and
        // that call then finds cancelling as the previous status and queues no turn notification.
        if (auto done = runs_execute(db, "UPDATE runs SET status='cancelling' WHERE id=?1", run_id);
            !done) {
          return std::unexpected(done.error());
        }
        if (auto bumped = Store::bump_revision(db); !bumped) return std::unexpected(bumped.error());
        return RunStatus::cancelling;
      });
    case RunStatus::queued:
      // Not taken by a turn yet: no turn would ever end a 'cancelling' run.
      return in_transaction(db, [&]() -> StoreResult<RunStatus> {
        if (auto ended = write_end(db, run_id, run->status, RunStatus::cancelled, std::nullopt);
            !ended) {
          return std::unexpected(ended.error());
        }
        return RunStatus::cancelled;
      });
    default:
      return run->status;
  }
}

// True means that this call ended the run, false that it had ended before, so of several callers
// only one sees true. A status that is not terminal is refused before the store is read.
StoreResult<bool> finish_run(Store& store, std::string_view run_id, RunStatus status,
                             const std::optional<std::string>& error) {
  if (!is_terminal(status)) return runs_refuse("结束执行需要明确终态");
  Connection& db = store.connection();
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (is_terminal(run->status)) return false;
  // Only success has a condition to meet; a run can be ended as failed, cancelled or interrupted
  // without this check.
  if (status == RunStatus::succeeded) {
    if (auto can = ensure_run_can_succeed(store, run_id); !can) {
      return std::unexpected(std::move(can.error()));
    }
  }
  return in_transaction(db, [&]() -> StoreResult<bool> {
    // Loaded again because the run may have changed since the first look. If a stop request came
    // in between, the status is now cancelling, and write_end needs that value to leave out the
    // notification.
    auto current = load_run_row(db, run_id);
    if (!current) return std::unexpected(std::move(current.error()));
    if (is_terminal(current->status)) return false;  // rolled back: nothing was written
    if (auto ended = write_end(db, run_id, current->status, status, error); !ended) {
      return std::unexpected(ended.error());
    }
    return true;
  });
}

// Ties a run to one engine turn and thereby starts it. True means a new link; false means that the
// run is terminal or already has this very turn; a different turn for the same run is an error.
StoreResult<bool> record_run_turn(Store& store, std::string_view run_id,
                                  std::string_view engine_turn_id) {
  if (auto valid = runs_check_text(engine_turn_id, kEngineIdLimit); !valid) {
    return std::unexpected(valid.error());
  }
  Connection& db = store.connection();
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (is_terminal(run->status)) return false;
  return in_transaction(db, [&]() -> StoreResult<bool> {
    auto linked = db.query_optional("SELECT engine_turn_id FROM run_turns WHERE run_id=?1",
                                    [](const Row& row) { return row.text(0); }, run_id);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (*linked) {
      if (**linked == engine_turn_id) return false;
      return runs_refuse("同一研究不能关联不同的引擎执行");
    }
    // The thread id is stored as binding_id; it comes from the run loaded before the transaction.
    auto inserted = db.execute("INSERT INTO run_turns(run_id,binding_id,engine_turn_id) VALUES(?1,?2,?3)",
                               run_id, run->thread_id, engine_turn_id);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // Only queued becomes running. The CASE keeps any other status, so linking a turn cannot turn
    // a cancelling run back into a running one and lose the stop request.
    if (auto promoted = runs_execute(
            db,
            "UPDATE runs SET status=CASE WHEN status='queued' THEN 'running' ELSE status END "
            "WHERE id=?1",
            run_id);
        !promoted) {
      return std::unexpected(promoted.error());
    }
    if (auto bumped = Store::bump_revision(db); !bumped) return std::unexpected(bumped.error());
    return true;
  });
}

// Stores the newest state of a call, inserting it on the first report and updating it on later
// ones. False means nothing was written, because the run is terminal or the stored call is already
// final.
StoreResult<bool> record_tool_call(Store& store, const ToolCall& call) {
  if (auto valid = runs_check_text(call.call_id, kEngineIdLimit); !valid) {
    return std::unexpected(valid.error());
  }
  if (!is_tool_status(call.status)) return runs_refuse("工具状态无效");
  // Measures the whole call as JSON in bytes, ids, name and arguments included, so a long argument
  // counts as much as a long result.
  if (base::json::to_string(call).size() > kToolCallJsonLimit) return runs_refuse("工具结果超出保存上限");

  Connection& db = store.connection();
  auto run = load_run_row(db, call.run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (is_terminal(run->status)) return false;
  return in_transaction(db, [&]() -> StoreResult<bool> {
    // The WHERE on the update makes final states stick. A call stored as running can be replaced
    // by completed; if a failed report for the same call id follows, the conflict updates nothing,
    // the change count is 0 and the function returns false.
    auto changed = db.execute(
        "INSERT INTO tool_calls VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(run_id,call_id) DO UPDATE "
        "SET name=excluded.name,arguments=excluded.arguments,result=excluded.result,"
        "error=excluded.error,status=excluded.status WHERE tool_calls.status='running'",
        call.run_id, call.call_id, call.name, base::json::to_string(call.arguments),
        base::json::to_string(call.result), base::json::to_string(call.error), call.status);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return false;  // the stored call is final already
    if (auto item = ensure_tool_item(db, call); !item) return std::unexpected(item.error());
    // Asks for the user's attention once a question tool has completed without an error. Since a
    // repeated completion already returned above with 0 changes, the same call does not get here
    // twice.
    if (call.status == "completed" && is_question_tool(call.name) && call.error.is_null()) {
      if (auto queued = queue_desktop_notification(db, kQuestionNotification, call.run_id,
                                                   call.call_id);
          !queued) {
        return std::unexpected(queued.error());
      }
    }
    if (auto bumped = Store::bump_revision(db); !bumped) return std::unexpected(bumped.error());
    return true;
  });
}

// Gives the model selection from the stored request behind a run. A run without a submissions row
// yields an empty optional, while a payload that cannot be parsed is an error.
StoreResult<std::optional<ModelSelection>> submission_for_run(Connection& connection,
                                                              std::string_view run_id) {
  auto payload = connection.query_optional("SELECT payload FROM submissions WHERE run_id=?1",
                                           [](const Row& row) { return row.json_text(0); }, run_id);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::optional<ModelSelection>();
  auto request = base::json::read<ComposerRequest>(**payload);
  if (!request) return std::unexpected(StoreError::json(request.error().text()));
  return std::move(request->selection);
}

namespace runs {

// Leaves arguments and result as the stored JSON text, so the caller decides whether and how to
// parse them. An unknown call is an empty optional.
StoreResult<std::optional<StoredToolCall>> question_call(Connection& connection,
                                                         std::string_view run_id,
                                                         std::string_view call_id) {
  return connection.query_optional(
      "SELECT name,arguments,result FROM tool_calls WHERE run_id=?1 AND call_id=?2",
      [](const Row& row) -> StoreResult<StoredToolCall> {
        StoredToolCall call;
        return RowFields(row)
            .text(0, call.name)
            .text(1, call.arguments)
            .text(2, call.result)
            .result(std::move(call));
      },
      run_id, call_id);
}

// Counts calls of either tool in the run apart from the given one, whatever their status. Values
// bind in argument order, so the second tool, passed last, is ?4 and the IN list reads ?2 and ?4.
StoreResult<std::int64_t> count_other_question_calls(Connection& connection,
                                                     std::string_view run_id,
                                                     std::string_view call_id,
                                                     std::string_view first_tool,
                                                     std::string_view second_tool) {
  return connection.query_row(
      "SELECT COUNT(*) FROM tool_calls WHERE run_id=?1 AND name IN (?2,?4) AND call_id!=?3",
      [](const Row& row) { return row.integer(0); }, run_id, first_tool, call_id, second_tool);
}

// Searches the runs of all threads, unlike run_of_request, which looks in one.
StoreResult<bool> client_request_exists(Connection& connection,
                                        std::string_view client_request_id) {
  return connection.query_row("SELECT EXISTS(SELECT 1 FROM runs WHERE client_request_id=?1)",
                              [](const Row& row) { return row.flag(0); }, client_request_id);
}

// Takes the result of a load as it is: a failed load, a run of another thread and a run past
// running all give no run, and the reason is lost. Cancelling is left out too, although such a run
// has not ended yet.
std::optional<Run> steerable_run(StoreResult<Run> loaded, std::string_view thread_id) {
  if (!loaded || loaded->thread_id != thread_id) return std::nullopt;
  if (loaded->status != RunStatus::queued && loaded->status != RunStatus::running) {
    return std::nullopt;
  }
  return std::move(*loaded);
}

}  // namespace runs

}  // namespace kestrova::core
