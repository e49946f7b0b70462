/*
 * Stores, changes and dispatches the follow-up messages queued on a thread. send_followup and
 * change_followup take the execution gate, redact the prompt, write to the store and then wake the
 * waiters. dispatch_next turns the oldest eligible entry, in the store's order, into a run, and
 * start_turn hands that run to the turn runner. Both need the gate already held. When a follow-up
 * cannot be dispatched, the thread's queue is held with a reason instead of being left pending.
 */
#include "kestrova/runtime/conversation/followups.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/followup_inputs.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/questions.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::followups {

namespace {

// Turns a store error into its display text. The void case needs its own branch because such a
// result has no value to move out.
template <class T>
TextResult<T> followups_text(core::StoreResult<T> result) {
  if (!result) return std::unexpected(result.error().display());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Holds every pending and sending follow-up of the thread with `reason`
// (redacted first); a failure of the write is dropped.
void followups_hold(ProfileRuntime& runtime, std::string_view thread_id, std::string_view reason) {
  const std::string redacted = models::redact_secrets(runtime, reason);
  runtime.with_store([&](core::Store& store) {
    (void)core::pause_pending_followups(store.connection(), std::string(thread_id), redacted);
  });
}

// Whether the follow-up answers a question of its anchor run: its id is the
// id of a question there. Its text then carries the question's prefix,
// which the answer check relies on.
TextResult<bool> followups_answers_question(ProfileRuntime& runtime, const core::Followup& followup) {
  auto calls = runtime.with_store([&](core::Store& store) {
    return core::tool_calls_for_reading(store.connection(), followup.anchor_run_id, true);
  });
  if (!calls) return std::unexpected(calls.error().display());
  for (const core::ToolCall& call : *calls) {
    // Only question tools with an object as result can hold questions; the shape is checked at
    // each level because value and find expect an object.
    if (!core::is_question_tool(call.name) || !call.result.is_object()) continue;
    const auto questions = call.result.find("questions");
    if (questions == call.result.end() || !questions->is_array()) continue;
    for (const auto& question : *questions) {
      if (question.is_object() && question.value("id", nlohmann::json()) == followup.id) return true;
    }
  }
  return false;
}

// These two actions can lead to a message being sent, so they need a ready runtime. The others
// stay possible while it is closing or its environment is not ready.
bool followups_needs_send_check(std::string_view action) { return action == "queue" || action == "steer"; }

}  // namespace

void wake_waiters(ProfileRuntime& runtime) {
  runtime.followup_notifier().notify_waiters();
  runtime.followup_notifier().notify_one();
}

TextResult<> check_can_send(ProfileRuntime& runtime) {
  return check_send_ready(runtime, {kClosing, kEnvironmentNotReady});
}

// Queues a new follow-up, or returns the stored one when the same request arrives again.
TextResult<core::Followup> send_followup(ProfileRuntime& runtime, core::FollowupRequest request) {
  if (request.request.goal) return std::unexpected(std::string(kGoalFlagRefused));
  ExecutionGate::Lock gate = runtime.execution_gate().lock();
  // Redaction comes before the look-up, so that a repeat is compared in the form in which the
  // first request was stored.
  request.request.prompt = models::redact_secrets(runtime, request.request.prompt);
  if (auto redacted = submission::redact_selected_key(runtime, request.request); !redacted) {
    return std::unexpected(std::move(redacted.error()));
  }
  auto earlier = followups_text(
      runtime.with_store([&](core::Store& store) { return core::followup_original(store.connection(), request); }));
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  // Answered ahead of the readiness check: a repeat gets its earlier result even while the runtime
  // is closing, and nothing is queued twice.
  if (*earlier) return std::move(**earlier);
  if (auto allowed = check_can_send(runtime); !allowed) return std::unexpected(std::move(allowed.error()));
  // The profile is stored with the follow-up, and dispatch_next later compares it with a fresh
  // one.
  auto profile = submission::resolve_profile(runtime, request.request);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto stored = followups_text(
      runtime.with_store([&](core::Store& store) { return core::enqueue_followup(store, request, *profile); }));
  if (!stored) return stored;
  runtime.publish_revision();
  wake_waiters(runtime);
  return stored;
}

// Applies one action to a stored follow-up. The revision is handed to the store with the change,
// and an unknown id is an error.
TextResult<core::Followup> change_followup(ProfileRuntime& runtime, std::string_view id, std::int64_t revision,
                                           std::string_view action, std::optional<std::string> prompt) {
  ExecutionGate::Lock gate = runtime.execution_gate().lock();
  const auto load = [&]() -> TextResult<core::Followup> {
    auto loaded = followups_text(
        runtime.with_store([&](core::Store& store) { return core::load_followup(store.connection(), id); }));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return std::unexpected(std::string(kFollowupMissing));
    return std::move(**loaded);
  };
  auto followup = load();
  if (!followup) return followup;
  if (followups_needs_send_check(action)) {
    if (auto allowed = check_can_send(runtime); !allowed) return std::unexpected(std::move(allowed.error()));
  }
  if (prompt) {
    // A copy of the stored request carries the new prompt, because which key must be redacted
    // depends on the model that request selected. Only the redacted prompt is taken back.
    core::ComposerRequest request = followup->request;
    request.prompt = models::redact_secrets(runtime, *prompt);
    if (auto redacted = submission::redact_selected_key(runtime, request); !redacted) {
      return std::unexpected(std::move(redacted.error()));
    }
    prompt = std::move(request.prompt);
  }
  // An edit would drop the question's prefix from an answer, and the answer
  // could then never be matched to its question.
  if (action == "edit") {
    auto answers = followups_answers_question(runtime, *followup);
    if (!answers) return std::unexpected(std::move(answers.error()));
    if (*answers) return std::unexpected(std::string(kAnswerNotEditable));
  }
  auto changed = followups_text(runtime.with_store(
      [&](core::Store& store) { return core::resend_followup(store, id, revision, action, prompt); }));
  if (!changed) return changed;
  // With a run active, the entry waits for resume_after_turn. On an idle thread no turn end will
  // come to pick it up, so it is dispatched here.
  if (action == "queue") {
    auto active = followups_text(runtime.with_store(
        [&](core::Store& store) { return core::active_run_of_thread(store.connection(), changed->thread_id); }));
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) {
      // Checked before dispatching, because dispatch_next would already have turned the follow-up
      // into a run that nothing could execute.
      if (!runtime.functions().run_queued_turn) {
        followups_hold(runtime, changed->thread_id, kTurnRunnerMissing);
      } else if (auto run = dispatch_next(runtime, gate, changed->thread_id)) {
        start_turn(runtime, gate, std::move(*run));
      }
    }
  }
  wake_waiters(runtime);
  runtime.publish_revision();
  // Read again, since dispatching or holding may have altered the follow-up after the change was
  // stored.
  return load();
}

// The unnamed lock is never used; it makes callers show that they hold the gate. An empty result
// means either that nothing was eligible, which leaves the queue alone, or that a step failed,
// which holds the queue with the reason.
std::optional<core::Run> dispatch_next(ProfileRuntime& runtime, const ExecutionGate::Lock&,
                                       std::string_view thread_id) {
  const auto fail = [&](std::string_view reason) -> std::optional<core::Run> {
    followups_hold(runtime, thread_id, reason);
    return std::nullopt;
  };
  auto pending = runtime.with_store(
      [&](core::Store& store) { return core::pending_followups(store.connection(), thread_id); });
  if (!pending) return fail(pending.error().display());
  // Takes the first match in the store's order. Given a pending steer, a sending queue entry and a
  // pending queue entry, the third is chosen.
  const auto next = std::ranges::find_if(*pending, [](const core::Followup& followup) {
    return followup.status == "pending" && followup.mode == core::FollowupMode::queue;
  });
  if (next == pending->end()) return std::nullopt;
  if (auto allowed = check_can_send(runtime); !allowed) return fail(allowed.error());
  // The follow-up's inputs have left the draft: the kinds are checked on its own.
  auto stored = runtime.with_store([&](core::Store& store) { return core::followup_attachments(store, next->id); });
  if (!stored) return fail(stored.error().display());
  auto profile = submission::resolve_profile(runtime, next->request, *stored);
  if (!profile) return fail(profile.error());
  // Compared as JSON values, field by field. If the model's settings changed since the message was
  // queued, it is held for the user instead of running under settings they did not choose.
  if (base::json::to_value(*profile) != base::json::to_value(next->profile)) return fail(kQueuedModelChanged);
  auto run = runtime.with_store([&](core::Store& store) -> core::StoreResult<core::Run> {
    // Loaded again so that verifying the attachments and dispatching happen within one store call,
    // with no change possible in between. One attachment that fails verification stops the
    // dispatch.
    auto attachments = core::followup_attachments(store, next->id);
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    for (const core::DraftAttachment& attachment : *attachments) {
      if (auto verified = core::verify_draft_attachment(store, attachment.id); !verified) {
        return std::unexpected(std::move(verified.error()));
      }
    }
    return core::dispatch_followup(store, next->id);
  });
  if (!run) return fail(run.error().display());
  return std::move(*run);
}

// Hands the run to the runner and adds the resulting work to the gate. Without a runner, the
// thread's remaining follow-ups are held.
void start_turn(ProfileRuntime& runtime, ExecutionGate::Lock& gate, core::Run run) {
  const auto& run_queued_turn = runtime.functions().run_queued_turn;
  if (!run_queued_turn) {
    followups_hold(runtime, run.thread_id, kTurnRunnerMissing);
    return;
  }
  // shared_from_this needs a runtime owned by a shared_ptr, and it gives the turn its own share in
  // that ownership.
  gate.add(run_queued_turn(runtime.shared_from_this(), std::move(run)));
}

}  // namespace kestrova::runtime::followups
