#include "kestrova/runtime/conversation/edit_last.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/secret_text.hpp"
#include "kestrova/codex/engine_version.hpp"
#include "kestrova/core/conversation_loading.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/thread_edits.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/conversation/thread_edits.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/gateway/redaction.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/data_admission.hpp"
#include "kestrova/runtime/profiles/runtime_workers.hpp"
#include "kestrova/runtime/projects/projects.hpp"
#include "kestrova/runtime/services/memories.hpp"

namespace kestrova::runtime::edit_last {

namespace {

// What the engine work needs, read under one store lock.
struct EditSource {
  core::Conversation conversation;
  core::EngineBinding binding;
  std::string engine_turn;
};

std::optional<std::string> edit_last_busy(ProfileRuntime& runtime) {
  const auto& busy_reason = runtime.functions().busy_reason;
  return busy_reason ? busy_reason(runtime) : model_probe::busy_reason(runtime);
}

// Step 6: the checks under the gate, then the maintenance flag.
TextResult<memories::MaintenanceGuard> edit_last_begin(ProfileRuntime& runtime, const core::EditRequest& request) {
  auto gate = runtime.execution_gate().lock();
  if (auto busy = edit_last_busy(runtime)) return std::unexpected(std::move(*busy));
  if (auto admitted = data_admission::admitted(runtime); !admitted) return std::unexpected(std::move(admitted.error()));
  if (runtime.closing()) return std::unexpected(std::string(kNotReady));
  {
    std::lock_guard lock(runtime.environment_mutex());
    const auto status = runtime.environment_record().status;
    if (status == ExecutionEnvironmentState::checking || status == ExecutionEnvironmentState::failed) {
      return std::unexpected(std::string(kNotReady));
    }
  }
  auto editable = runtime.with_store([&](core::Store& store) { return core::check_editable_run(store, request); });
  if (!editable) return std::unexpected(editable.error().display());
  runtime.memory_maintenance().store(true);
  return memories::MaintenanceGuard(runtime.memory_maintenance());
}

// Step 7: the thread, its binding, the old run's engine turn and its
// attachments, all under one store lock.
TextResult<EditSource> edit_last_read_source(ProfileRuntime& runtime, const core::EditRequest& request) {
  return runtime.with_store([&](core::Store& store) -> TextResult<EditSource> {
    auto conversation = core::load_conversation(store, request.thread_id);
    if (!conversation) return std::unexpected(conversation.error().display());
    auto binding = core::engine_binding(store.connection(), request.thread_id);
    if (!binding) return std::unexpected(binding.error().display());
    if (!*binding) return std::unexpected(std::string(kContextMissing));
    if (!codex::check_engine_version((*binding)->engine_version)) return std::unexpected(std::string(kVersionRefused));
    auto turn = core::run_engine_turn(store.connection(), request.run_id);
    if (!turn) return std::unexpected(turn.error().display());
    auto attachments = core::run_attachments(store, request.run_id);
    if (!attachments) return std::unexpected(attachments.error().display());
    for (const core::DraftAttachment& attachment : *attachments) {
      if (auto verified = core::verify_draft_attachment(store, attachment.id); !verified) {
        return std::unexpected(verified.error().display());
      }
    }
    return EditSource{std::move(*conversation), std::move(**binding), std::move(*turn)};
  });
}

// Steps 7 to 9: the fork of the thread's engine thread, rolled back to before
// the old run's turn, and the stored binding brought to the fork's version.
boost::asio::awaitable<TextResult<core::EngineBinding>> edit_last_rewind(
    std::shared_ptr<ProfileRuntime> runtime, const core::EditRequest& request,
    const std::optional<core::ModelSelection>& selection) {
  auto source = edit_last_read_source(*runtime, request);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto cwd = thread_forks::thread_directories(*runtime, request.thread_id);
  if (!cwd) co_return std::unexpected(std::move(cwd.error()));
  if (auto unlinked = ensure_no_links(*cwd); !unlinked) co_return std::unexpected(std::move(unlinked.error()));
  const core::EngineBinding stored = source->binding;
  thread_forks::ForkRequest fork{std::move(source->conversation), source->binding, request.thread_id, *cwd, selection,
                                 std::move(source->engine_turn)};
  auto forked = co_await thread_forks::fork_thread(runtime, std::move(fork));
  if (!forked) co_return std::unexpected(std::move(forked.error()));
  if (forked->engine_version != stored.engine_version) {
    auto upgraded = runtime->with_store(
        [&](core::Store& store) { return core::upgrade_engine_binding(store, stored, forked->engine_version); });
    if (!upgraded) co_return std::unexpected(upgraded.error().display());
  }
  co_return std::move(*forked);
}

// Step 11: the stored edit and the replacement's turn, under the gate; the
// maintenance ends here whatever the outcome.
TextResult<core::Run> edit_last_store(ProfileRuntime& runtime, const core::EditRequest& request,
                                      const core::EngineBinding& context,
                                      const std::optional<core::ModelSelection>& selection,
                                      memories::MaintenanceGuard maintenance) {
  auto gate = runtime.execution_gate().lock();
  // Declared after the gate: the flag is cleared before the gate opens.
  const memories::MaintenanceGuard held = std::move(maintenance);
  if (auto admitted = data_admission::admitted(runtime); !admitted) return std::unexpected(std::move(admitted.error()));
  if (runtime.closing()) return std::unexpected(std::string(kClosing));
  // The replacement must be able to run before the edit is stored.
  const auto& run_queued_turn = runtime.functions().run_queued_turn;
  if (!run_queued_turn) return std::unexpected(std::string(kTurnRunnerMissing));
  auto profile = thread_edits::resolve_profile(runtime, request, selection);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto edited = runtime.with_store(
      [&](core::Store& store) { return core::edit_last_message(store, request, context, *profile, selection); });
  if (!edited) return std::unexpected(edited.error().display());
  if (edited->created) gate.add(run_queued_turn(runtime.shared_from_this(), edited->run));
  return std::move(edited->run);
}

}  // namespace

TextResult<> prepare(ProfileRuntime& runtime, core::EditRequest& request,
                     const std::optional<core::ModelSelection>& selection) {
  if (!selection || selection->config_id == models::kEnvironmentId) return {};
  auto entry = submission::resolve_selection(runtime, *selection);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto stored = runtime.with_store([&](core::Store& store) {
    return core::model_catalog::load_model_version(store, entry->id, entry->version);
  });
  if (!stored) return std::unexpected(stored.error().display());
  // Read outside the store mutex: the credential store may take its time.
  auto secret = models::load_model_with_key(runtime, stored->config, std::nullopt);
  if (!secret) return std::unexpected(std::move(secret.error()));
  const Credentials credentials = model_credentials::decode(*secret);
  base::wipe(*secret);
  request.prompt = redact_known_values(credentials, request.prompt);
  return {};
}

boost::asio::awaitable<TextResult<core::Run>> edit_last(std::shared_ptr<ProfileRuntime> runtime,
                                                        core::EditRequest request) {
  // 1.
  request.prompt = models::redact_secrets(*runtime, request.prompt);
  // 2. A repeat answers at once; a failing look-up is asked again below.
  auto replayed =
      runtime->with_store([&](core::Store& store) { return core::thread_edit_result(store.connection(), request); });
  if (replayed && *replayed) co_return std::move(**replayed);
  // 3-4.
  auto selection = thread_edits::restore_selection(*runtime, request.run_id);
  if (!selection) co_return std::unexpected(std::move(selection.error()));
  if (auto prepared = prepare(*runtime, request, *selection); !prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }
  // 5. The prepared prompt may match an earlier edit now.
  auto earlier =
      runtime->with_store([&](core::Store& store) { return core::thread_edit_result(store.connection(), request); });
  if (!earlier) co_return std::unexpected(earlier.error().display());
  if (*earlier) co_return std::move(**earlier);
  // 6.
  // Steps 6 and 11 hold the execution gate and run the market-data
  // admission: on the worker pool.
  auto maintenance = std::make_shared<std::optional<TextResult<memories::MaintenanceGuard>>>();
  std::function<void()> begin = [runtime, request, maintenance]() {
    maintenance->emplace(edit_last_begin(*runtime, request));
  };
  auto beginning = runtime_workers::run(runtime, std::move(begin));
  co_await std::move(beginning);
  if (!**maintenance) co_return std::unexpected(std::move((*maintenance)->error()));
  // 7-9. The model key the fork's connection used stays in the runtime's
  // known secrets, which redaction reads for as long as the runtime lives:
  // there is no per-operation entry to remove afterwards.
  auto context = co_await edit_last_rewind(runtime, request, *selection);
  // 10.
  if (!context) co_return std::unexpected(std::move(context.error()));
  // 11.
  auto stored = std::make_shared<std::optional<TextResult<core::Run>>>();
  std::function<void()> store = [runtime, request, binding = *context, selection = *selection, maintenance, stored]() {
    stored->emplace(edit_last_store(*runtime, request, binding, selection, std::move(***maintenance)));
  };
  auto storing = runtime_workers::run(runtime, std::move(store));
  co_await std::move(storing);
  if (!**stored) co_return std::move(**stored);
  runtime->publish_revision();
  co_return std::move(**stored);
}

}  // namespace kestrova::runtime::edit_last
