// Follow-up delivery: one steer into the running engine turn, the engine's
// confirmation of a steered message, and what the thread does next once a
// turn has ended.

#include <algorithm>
#include <utility>

#include "kestrova/codex/engine.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/goal_runs.hpp"
#include "kestrova/core/goals.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/conversation/attachment_inputs.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/conversation/goals.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::followups {

namespace {

// The note of a steer the engine did not take, and whether its receipt is
// uncertain: only a configuration error or an error answer is a refusal.
std::pair<std::string, bool> delivery_note(ProfileRuntime& runtime, const codex::AgentError& error) {
  // Any other kind of error leaves open whether the message arrived, so it is marked uncertain and
  // the user is asked to check the reply before sending it again.
  const bool refused =
      error.kind() == codex::AgentError::Kind::Config || error.kind() == codex::AgentError::Kind::Rpc;
  std::string note = "引导";
  note += refused ? "未被接收，可继续排队" : "接收未确认，请先核对本轮回复";
  note += "：";
  note += error.display();
  // The engine's error text may quote a key, so the whole note is redacted before it is stored.
  return {models::redact_secrets(runtime, note), !refused};
}

}  // namespace

// Claims one follow-up, steers it into the turn and settles it. The store is entered once before
// and once after the engine call, so it is not held while the engine answers. Having nothing to
// claim is a success.
base::Awaitable<TextResult<>> deliver_pending(std::shared_ptr<codex::AgentEngine> engine, std::string thread_id,
                                              std::string turn_id, std::shared_ptr<ProfileRuntime> runtime,
                                              core::Run run) {
  auto claimed =
      runtime->with_store([&](core::Store& store) { return core::begin_steer_delivery(store, run.id); });
  if (!claimed) co_return std::unexpected(claimed.error().display());
  if (!*claimed) co_return TextResult<>{};
  const core::Followup followup = std::move(**claimed);
  runtime->publish_revision();

  // Three outcomes reach finish_steer: no note and false when the engine took the message, a note
  // and false when it was refused or its inputs could not be built, a note and true when receipt
  // is unknown. Failed inputs are certain because nothing was sent.
  std::optional<std::string> note;
  bool uncertain = false;
  auto input = attachments::followup_inputs(*runtime, run, followup);
  if (!input) {
    note = input.error();
  } else {
    auto steered = co_await engine->turn_steer(thread_id, turn_id, followup.id, std::move(*input));
    if (!steered) std::tie(note, uncertain) = delivery_note(*runtime, steered.error());
  }
  // Must follow each of these outcomes, since the follow-up has already been claimed.
  auto settled = runtime->with_store(
      [&](core::Store& store) { return core::finish_steer(store, followup.id, turn_id, note, uncertain); });
  if (!settled) co_return std::unexpected(settled.error().display());
  runtime->publish_revision();
  co_return TextResult<>{};
}

// Handles an item reported by the engine. The clientId is the follow-up id that deliver_pending
// passed to turn_steer, which is how the message is traced back. Items that are not such a message
// are ignored without an error.
TextResult<> mark_delivered(ProfileRuntime& runtime, std::string_view run_id, std::string_view turn_id,
                            const nlohmann::json& item) {
  if (!item.is_object() || item.value("type", nlohmann::json()) != "userMessage") return {};
  const auto client_id = item.find("clientId");
  if (client_id == item.end() || !client_id->is_string()) return {};
  const std::string& id = client_id->get_ref<const std::string&>();
  bool delivered = false;
  auto settled = runtime.with_store([&](core::Store& store) -> core::StoreResult<void> {
    auto followup = core::load_followup(store.connection(), id);
    if (!followup) return std::unexpected(std::move(followup.error()));
    // An unknown id, another run's follow-up or one already settled changes nothing. Accepting
    // "uncertain" lets a late confirmation resolve a steer whose answer was lost.
    if (!*followup || (*followup)->anchor_run_id != run_id ||
        ((*followup)->status != "sending" && (*followup)->status != "uncertain")) {
      return {};
    }
    if (auto finished = core::finish_steer(store, id, turn_id, std::nullopt, false); !finished) return finished;
    delivered = true;
    return {};
  });
  if (!settled) return std::unexpected(settled.error().display());
  if (delivered) runtime.publish_revision();
  return {};
}

// Records the end of a turn and picks what runs next. The gate is held throughout, so
// send_followup and change_followup, which take it too, cannot slip in between. The chosen run is
// only returned; starting it is left to the caller.
std::optional<core::Run> resume_after_turn(ProfileRuntime& runtime, const core::Run& run, core::RunStatus status,
                                           std::optional<std::string> error) {
  ExecutionGate::Lock gate = runtime.execution_gate().lock();
  const std::string& thread_id = run.thread_id;
  bool go_on = false;
  runtime.with_store([&](core::Store& store) {
    core::Connection& db = store.connection();
    const auto hold = [&](std::string_view reason) {
      (void)core::pause_pending_followups(db, thread_id, reason);
    };
    // If the result cannot be stored, the run is recorded as failed with the reason, so that it
    // does not stay open.
    if (auto finished = core::finish_run(store, run.id, status, error); !finished) {
      const std::string text = models::redact_secrets(runtime, finished.error().display());
      (void)core::finish_run(store, run.id, core::RunStatus::failed, text);
    }
    if (auto booked = core::goal_execution::account_run(store, run.id); !booked) {
      // The queue is held with the goal: no follow-up may stay pending with
      // no task left to take it.
      const std::string reason =
          models::redact_secrets(runtime, std::string(kGoalProgressFailed) + booked.error().display());
      (void)core::goals::pause_active_goal(store, thread_id, reason);
      hold(reason);
      return;
    }
    // The stored row decides, not the status argument: a turn that succeeded but could not be
    // recorded may now be failed, and then its queue is held.
    auto ended = core::load_run_row(db, run.id);
    if (!ended || ended->status != core::RunStatus::succeeded || runtime.closing()) {
      hold(kTurnNotCompleted);
      return;
    }
    (void)core::settle_followups_after_run(db, run.id);
    // A steer that may or may not have arrived blocks both the queue and the goal, since going on
    // could repeat it or build on a message never received. If this read fails the code goes on,
    // as dispatch_next reads the queue again and holds it on failure.
    if (auto pending = core::pending_followups(db, thread_id);
        pending && std::ranges::any_of(*pending, [](const core::Followup& f) { return f.status == "uncertain"; })) {
      hold(kSteerUnconfirmedQueue);
      (void)core::goals::pause_active_goal(store, thread_id, kSteerUnconfirmedGoal);
      return;
    }
    go_on = true;
  });
  std::optional<core::Run> next;
  if (go_on) {
    // Queued messages come before the goal's own continuation. Both calls stay outside the block
    // above because dispatch_next enters the store itself.
    next = dispatch_next(runtime, gate, thread_id);
    if (!next) next = goals::queue_continuation(runtime, gate, thread_id);
  }
  runtime.publish_revision();
  return next;
}

}  // namespace kestrova::runtime::followups
