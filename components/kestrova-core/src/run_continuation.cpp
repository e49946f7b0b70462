/*
 * Ties a conversation thread to the engine thread that carries its context, and a run to the
 * engine turn it is on. A binding is created once; later changes go through a guarded UPDATE that
 * names the values the caller read earlier, so a stale caller is refused instead of overwriting
 * newer data. Writers check their input first, then change rows and bump the store revision within
 * one transaction. StoreError reports refusals and database failures, while a false result means
 * the run's status did not allow the change.
 */
#include <kestrova/core/run_continuation.hpp>

#include <kestrova/core/runs.hpp>

#include "row_fields.hpp"

namespace kestrova::core {
namespace {

std::unexpected<StoreError> continuation_refuse(std::string_view text) {
  return std::unexpected(StoreError::message(text));
}

StoreResult<void> check_engine_text(std::string_view text) {
  if (auto valid = validate_text(text, kEngineIdLimit); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return {};
}

// Column positions must follow the SELECT list in engine_binding. The std::move is only a cast, so
// the text() calls have filled the record before result() moves from it or answers the first
// column failure.
StoreResult<EngineBinding> binding_from_row(const Row& row) {
  EngineBinding binding;
  return RowFields(row)
      .text(0, binding.thread_id)
      .text(1, binding.engine_thread_id)
      .text(2, binding.engine_version)
      .text(3, binding.state_ref)
      .result(std::move(binding));
}

// Drops the changed-row count on purpose: a statement that matches no rows still succeeds here,
// which interrupt_run_activity relies on.
StoreResult<void> execute(Connection& connection, std::string_view sql, std::string_view run_id) {
  auto changed = connection.execute(sql, run_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

StoreResult<std::optional<EngineBinding>> engine_binding(Connection& connection,
                                                         std::string_view thread_id) {
  return connection.query_optional(
      "SELECT thread_id,engine_thread_id,engine_version,state_ref FROM engine_bindings "
      "WHERE thread_id=?1",
      binding_from_row, thread_id);
}

// Binding is idempotent: repeating the stored engine thread and version succeeds, while a
// difference in either is refused. With (E1, v1) stored, (E1, v2) fails here and has to go through
// upgrade_engine_binding.
StoreResult<void> bind_engine_thread(Store& store, const EngineBinding& binding) {
  if (auto valid = check_engine_text(binding.engine_thread_id); !valid) return valid;
  if (binding.state_ref != binding.thread_id) return continuation_refuse("引擎目录必须由会话标识决定");
  Connection& db = store.connection();
  auto existing = engine_binding(db, binding.thread_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) {
    if ((*existing)->engine_thread_id == binding.engine_thread_id &&
        (*existing)->engine_version == binding.engine_version) {
      // Nothing was written, so the revision stays as it is.
      return {};
    }
    return continuation_refuse("原会话上下文不能静默替换，请新建会话");
  }
  return in_transaction(db, [&]() -> StoreResult<void> {
    auto inserted = db.execute("INSERT INTO engine_bindings VALUES(?1,?2,?3,?4)", binding.thread_id,
                               binding.engine_thread_id, binding.engine_version, binding.state_ref);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return Store::bump_revision(db);
  });
}

// Moves a binding to another engine version, provided the row still holds what the caller read.
StoreResult<void> upgrade_engine_binding(Store& store, const EngineBinding& read,
                                         std::string_view engine_version) {
  if (auto valid = check_engine_text(engine_version); !valid) return valid;
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    // The WHERE clause repeats all four fields of the earlier read. If the stored version has gone
    // from v1 to v2 since then, a caller still holding v1 matches no row and gets the refusal
    // below.
    auto changed = db.execute(
        "UPDATE engine_bindings SET engine_version=?1 WHERE thread_id=?2 AND engine_thread_id=?3 "
        "AND engine_version=?4 AND state_ref=?5",
        engine_version, read.thread_id, read.engine_thread_id, read.engine_version, read.state_ref);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed != 1) return continuation_refuse("会话引擎绑定已变化，不能执行版本升级");
    return Store::bump_revision(db);
  });
}

// True only when the thread has no succeeded run and this run has no recorded turn. Earlier runs
// that ended in another status do not make it false.
StoreResult<bool> binding_unanswered(Connection& connection, std::string_view thread_id,
                                     std::string_view run_id) {
  return connection.query_row(
      "SELECT NOT EXISTS(SELECT 1 FROM runs WHERE thread_id=?1 AND status='succeeded') "
      "AND NOT EXISTS(SELECT 1 FROM run_turns WHERE run_id=?2)",
      [](const Row& row) { return row.flag(0); }, thread_id, run_id);
}

// Replaces the engine thread itself, which is allowed only while binding_unanswered holds, since
// no answer then depends on the old context.
StoreResult<void> rebind_unanswered(Store& store, const EngineBinding& read, std::string_view run_id,
                                    std::string_view engine_thread_id, std::string_view engine_version) {
  if (auto valid = check_engine_text(engine_thread_id); !valid) return valid;
  if (auto valid = check_engine_text(engine_version); !valid) return valid;
  Connection& db = store.connection();
  return in_transaction(db, [&]() -> StoreResult<void> {
    // Asked inside the transaction that performs the update, so the check and the write belong to
    // one unit of work.
    auto unanswered = binding_unanswered(db, read.thread_id, run_id);
    if (!unanswered) return std::unexpected(std::move(unanswered.error()));
    if (!*unanswered) return continuation_refuse("原会话上下文不能静默替换，请新建会话");
    auto changed = db.execute(
        "UPDATE engine_bindings SET engine_thread_id=?1, engine_version=?2 WHERE thread_id=?3 "
        "AND engine_thread_id=?4 AND engine_version=?5 AND state_ref=?6",
        engine_thread_id, engine_version, read.thread_id, read.engine_thread_id, read.engine_version, read.state_ref);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed != 1) return continuation_refuse("原会话上下文不能静默替换，请新建会话");
    return Store::bump_revision(db);
  });
}

StoreResult<std::vector<std::string>> bound_thread_ids(Store& store) {
  return store.connection().query_all("SELECT thread_id FROM engine_bindings ORDER BY thread_id",
                                      [](const Row& row) { return row.text(0); });
}

// Answers the turn first recorded for the run, ignoring continuations; a run without one is an
// error here, whereas current_engine_turn returns an empty optional.
StoreResult<std::string> run_engine_turn(Connection& connection, std::string_view run_id) {
  auto turn = connection.query_optional("SELECT engine_turn_id FROM run_turns WHERE run_id=?1",
                                        [](const Row& row) { return row.text(0); }, run_id);
  if (!turn) return std::unexpected(std::move(turn.error()));
  if (!*turn) return continuation_refuse("无法确认原轮次的模型上下文，未修改原问答");
  return std::move(**turn);
}

// A continuation's turn takes precedence over the recorded one: with T1 in run_turns and T2 in
// run_continuations the answer is T2, and without a continuation it is T1. The query starts from
// run_turns, so a run missing there yields nothing.
StoreResult<std::optional<std::string>> current_engine_turn(Connection& connection,
                                                            std::string_view run_id) {
  return connection.query_optional(
      "SELECT COALESCE(c.turn_id,t.engine_turn_id) FROM run_turns t LEFT JOIN run_continuations c "
      "ON c.run_id=t.run_id WHERE t.run_id=?1",
      [](const Row& row) { return row.text(0); }, run_id);
}

// Advances a running run from expected_turn_id to new_turn_id. A run in another status gives
// false, but a current turn that differs from the expected one, or is absent, is an error.
StoreResult<bool> set_run_continuation(Store& store, std::string_view run_id,
                                       std::string_view expected_turn_id,
                                       std::string_view new_turn_id) {
  if (auto valid = check_engine_text(new_turn_id); !valid) return std::unexpected(valid.error());
  Connection& db = store.connection();
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != RunStatus::running) return false;
  auto current = current_engine_turn(db, run_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current || **current != expected_turn_id) return continuation_refuse("接续的引擎轮次已变化");
  return in_transaction(db, [&]() -> StoreResult<bool> {
    // The upsert keeps one continuation row per run. Going from T1 to T2 to T3 leaves only T3
    // here, and run_engine_turn still answers T1 because run_turns is untouched.
    auto recorded = db.execute(
        "INSERT INTO run_continuations(run_id,turn_id) VALUES(?1,?2) ON CONFLICT(run_id) DO "
        "UPDATE SET turn_id=excluded.turn_id",
        run_id, new_turn_id);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (auto bumped = Store::bump_revision(db); !bumped) return std::unexpected(bumped.error());
    return true;
  });
}

// Settles the unfinished activity of a queued or running run; the run's own status is not changed
// here, and a run already cancelling gives false.
StoreResult<bool> interrupt_run_activity(Store& store, std::string_view run_id) {
  Connection& db = store.connection();
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != RunStatus::queued && run->status != RunStatus::running) return false;
  return in_transaction(db, [&]() -> StoreResult<bool> {
    // Each statement filters on the in-progress status, so finished rows keep their outcome. A
    // repeated call finds no such rows left, yet still bumps the store revision while the run
    // stays queued or running.
    for (const std::string_view sql : {
             "UPDATE tool_calls SET status='interrupted' WHERE run_id=?1 AND status='running'",
             "UPDATE conversation_items SET status='interrupted',revision=revision+1 "
             "WHERE run_id=?1 AND status='streaming'",
             // Among the run's thread's follow-ups, through the thread's index.
             "UPDATE followups SET status='uncertain',error='连接中断，追加消息接收尚未确认',"
             "revision=revision+1 WHERE thread_id=(SELECT thread_id FROM runs WHERE id=?1) "
             "AND status='sending' AND anchor_run_id=?1",
         }) {
      if (auto done = execute(db, sql, run_id); !done) return std::unexpected(done.error());
    }
    if (auto bumped = Store::bump_revision(db); !bumped) return std::unexpected(bumped.error());
    return true;
  });
}

}  // namespace kestrova::core
