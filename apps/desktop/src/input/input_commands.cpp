/*
 * Binds the names the front end calls to the functions that do the work. A handler that takes
 * arguments reads them from the call first and answers a bad one at once; the rest runs directly
 * in a sync handler, in a returned job for a worker handler, and in a coroutine for
 * prediction_get. Bodies that yield std::expected with a text as the error pass through
 * input_answer, which makes the registry's answer of it.
 */
#include "input/input_commands.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "input/appearance.hpp"
#include "input/general_commands.hpp"
#include "input/launcher.hpp"
#include "input/open_with.hpp"
#include "input/notifications.hpp"
#include "input/predictions.hpp"
#include "input/staged_inputs.hpp"
#include "input/system_fonts.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/host.hpp"

namespace kestrova::desktop::input {

namespace {

// A void success is answered with JSON null; any other T must convert to a JSON value. Errors are
// texts here, whereas argument errors are already JSON and are returned without passing through
// this.
template <class T>
shell::CommandAnswer input_answer(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(shell::command_error_from_string(std::move(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return nlohmann::json(nullptr);
  } else {
    return std::move(*outcome);
  }
}


using InputWorkerSetup = std::expected<shell::WorkerJob, nlohmann::json>;

// The job of a body that works on the leased runtime: it runs on the worker
// pool, which owns the call and its lease until the job has answered.
template <class F>
InputWorkerSetup input_job(shell::CommandCall& call, F work) {
  // The shared runtime and the work are moved into the job, so `work` must own what it uses: its
  // callers capture their arguments by value.
  return shell::WorkerJob([runtime = call.lease().shared_runtime(), work = std::move(work)]() mutable -> shell::CommandAnswer {
    return input_answer(work(*runtime));
  });
}

}  // namespace

void register_input_commands(shell::CommandRegistry& registry) {
  // The staged inputs of drafts.
  register_staged_input_commands(registry);
  // The notifications.
  notifications::register_notification_commands(registry);

  // The appearance settings.
  registry.add_sync("appearance_get", [](shell::CommandCall& call) { return input_answer(appearance::get(call.app())); });
  registry.add_sync("appearance_ready",
                    [](shell::CommandCall& call) { return input_answer(appearance::mark_ready(call.app(), call.window())); });
  registry.add_sync("appearance_set", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto value = call.record<Appearance>("value");
    if (!value) return std::unexpected(std::move(value.error()));
    return input_answer(appearance::set(call.app(), call.window(), *value));
  });
  registry.add_worker("appearance_system_fonts", [](shell::CommandCall& call) -> InputWorkerSetup {
    auto configured = call.app().state<system_fonts::FontConfiguration>();
    std::optional<std::filesystem::path> file;
    // The path is copied out here, so that the job needs neither the call nor the application
    // state; without a configuration the optional stays empty.
    if (configured) file = configured->file;
    return shell::WorkerJob([file = std::move(file)]() -> shell::CommandAnswer {
      auto families = system_fonts::system_font_families(file);
      if (!families) return std::unexpected(shell::command_error_from_string(std::move(families.error())));
      return system_fonts::to_json(*families);
    });
  });

  // The interface state and the general settings.
  registry.add_worker("ui_state_get", [](shell::CommandCall& call) -> InputWorkerSetup {
    return input_job(call, [](runtime::ProfileRuntime& rt) { return general_commands::ui_state_get(rt); });
  });
  registry.add_worker("ui_state_set", [](shell::CommandCall& call) -> InputWorkerSetup {
    auto values = call.value("values");
    if (!values) return std::unexpected(std::move(values.error()));
    // Checked before a job is made, so a wrong type is refused without waiting for a worker;
    // ui_state_set checks the members again as it converts them.
    if (!values->is_object() ||
        std::any_of(values->begin(), values->end(), [](const nlohmann::json& v) { return !v.is_string() && !v.is_null(); })) {
      return std::unexpected(nlohmann::json(shell::invalid_args_text("values", call.name(), "invalid type: expected a map of strings")));
    }
    return input_job(call, [changes = std::move(*values)](runtime::ProfileRuntime& rt) {
      return general_commands::ui_state_set(rt, changes);
    });
  });
  registry.add_worker("general_get", [](shell::CommandCall& call) -> InputWorkerSetup {
    return input_job(call, [](runtime::ProfileRuntime& rt) { return general_commands::general_get(rt); });
  });
  registry.add_sync("general_set", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto value = call.record<core::GeneralSettings>("value");
    if (!value) return std::unexpected(std::move(value.error()));
    auto profiles = call.app().state<runtime::RuntimeProfiles>();
    // Without managed profiles the caller counts as a guest, and the settings go to the device
    // file.
    const bool signed_in = profiles && profiles->scope() != runtime::kGuestScope;
    auto channel = call.app().state<general_commands::SettingsChannel>();
    // `channel` keeps the shared state alive during the call; when there is none, get() yields
    // null and general_set takes no update lock.
    return input_answer(general_commands::general_set(call.runtime(), signed_in, *value,
                                                      launcher::program_search(call.app()), channel.get()));
  });
  registry.add_sync("desktop_programs", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto shells = call.flag("shells");
    if (!shells) return std::unexpected(std::move(shells.error()));
    // The choices go by the same program search that general_set checks a changed choice with.
    return open_with::to_json(open_with::choices(*shells, launcher::program_search(call.app())));
  });

  // The context usage and the predicted messages.
  registry.add_worker("context_usage", [](shell::CommandCall& call) -> InputWorkerSetup {
    auto thread = call.text("thread");
    if (!thread) return std::unexpected(std::move(thread.error()));
    return input_job(call, [thread_id = std::move(*thread)](runtime::ProfileRuntime& rt) {
      return predictions::context_usage(rt, thread_id);
    });
  });
  registry.add_async("prediction_get", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto thread = call.text("thread");
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    auto run = call.text("run");
    if (!run) co_return std::unexpected(std::move(run.error()));
    // The lease is given back at once: a prediction never holds up a switch.
    std::shared_ptr<runtime::ProfileRuntime> active = call.lease().shared_runtime();
    // `active` was taken first, so the runtime outlives the lease for as long as the prediction
    // holds it.
    call.release_lease();
    auto configured = call.app().state<predictions::PredictionSettings>();
    // A copy, so the coroutine does not depend on the managed state while it is suspended.
    predictions::PredictionSettings settings = configured ? *configured : predictions::PredictionSettings{};
    auto outcome = co_await predictions::prediction_get(std::move(active), std::move(*thread), std::move(*run), std::move(settings));
    co_return input_answer(std::move(outcome));
  });
  registry.add_sync("prediction_cancel", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto run = call.text("run");
    if (!run) return std::unexpected(std::move(run.error()));
    // Nothing is read back from the cancel, so the answer is null whatever `run` names.
    predictions::prediction_cancel(call.runtime(), *run);
    return nlohmann::json(nullptr);
  });
}

}  // namespace kestrova::desktop::input
