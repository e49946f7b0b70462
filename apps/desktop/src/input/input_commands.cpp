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

template <class T>
shell::CommandAnswer input_answer(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(shell::command_error_from_string(std::move(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return nlohmann::json(nullptr);
  } else {
    return std::move(*outcome);
  }
}


// Runs `work` on the desktop's worker pool from an async body; an exception
// of the work answers `interrupted`.
template <class T>
base::Awaitable<shell::CommandAnswer> input_blocking(shell::CommandCall& call, std::function<std::expected<T, std::string>()> work,
                                                     std::string_view interrupted) {
  auto desktop = call.app().state<shell::DesktopRuntime>();
  std::optional<shell::CommandAnswer> answer;
  try {
    answer = co_await desktop->workers().run_blocking([&] { return input_answer(work()); });
  } catch (const std::exception&) {
  }
  if (!answer) co_return std::unexpected(shell::command_error_from_string(std::string(interrupted)));
  co_return std::move(*answer);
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
  registry.add_async("appearance_system_fonts", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto configured = call.app().state<system_fonts::FontConfiguration>();
    std::optional<std::filesystem::path> file;
    if (configured) file = configured->file;
    std::function<std::expected<nlohmann::json, std::string>()> work = [&file]() -> std::expected<nlohmann::json, std::string> {
      auto families = system_fonts::system_font_families(file);
      if (!families) return std::unexpected(families.error());
      return system_fonts::to_json(*families);
    };
    auto answer = co_await input_blocking(call, work, system_fonts::kTaskUnfinished);
    co_return answer;
  });

  // The interface state and the general settings.
  registry.add_async("ui_state_get", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    std::function<std::expected<nlohmann::json, std::string>()> work = [&call] {
      return general_commands::ui_state_get(call.runtime());
    };
    auto answer = co_await input_blocking(call, work, shell::kInterrupted);
    co_return answer;
  });
  registry.add_async("ui_state_set", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto values = call.value("values");
    if (!values) co_return std::unexpected(std::move(values.error()));
    if (!values->is_object() ||
        std::any_of(values->begin(), values->end(), [](const nlohmann::json& v) { return !v.is_string() && !v.is_null(); })) {
      co_return std::unexpected(nlohmann::json(shell::invalid_args_text("values", call.name(), "invalid type: expected a map of strings")));
    }
    const nlohmann::json& changes = *values;
    std::function<std::expected<void, std::string>()> work = [&call, &changes] {
      return general_commands::ui_state_set(call.runtime(), changes);
    };
    auto answer = co_await input_blocking(call, work, shell::kInterrupted);
    co_return answer;
  });
  registry.add_async("general_get", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    std::function<std::expected<nlohmann::json, std::string>()> work = [&call] {
      return general_commands::general_get(call.runtime());
    };
    auto answer = co_await input_blocking(call, work, shell::kInterrupted);
    co_return answer;
  });
  registry.add_sync("general_set", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto value = call.record<core::GeneralSettings>("value");
    if (!value) return std::unexpected(std::move(value.error()));
    auto profiles = call.app().state<runtime::RuntimeProfiles>();
    const bool signed_in = profiles && profiles->scope() != runtime::kGuestScope;
    return input_answer(general_commands::general_set(call.runtime(), signed_in, *value, launcher::program_search(call.app())));
  });
  registry.add_sync("desktop_programs", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto shells = call.flag("shells");
    if (!shells) return std::unexpected(std::move(shells.error()));
    return open_with::to_json(open_with::choices(*shells, launcher::program_search(call.app())));
  });

  // The context usage and the predicted messages.
  registry.add_async("context_usage", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto thread = call.text("thread");
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    const std::string& thread_id = *thread;
    std::function<std::expected<nlohmann::json, std::string>()> work = [&call, &thread_id] {
      return predictions::context_usage(call.runtime(), thread_id);
    };
    auto answer = co_await input_blocking(call, work, shell::kInterrupted);
    co_return answer;
  });
  registry.add_async("prediction_get", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto thread = call.text("thread");
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    auto run = call.text("run");
    if (!run) co_return std::unexpected(std::move(run.error()));
    // The lease is given back at once: a prediction never holds up a switch.
    std::shared_ptr<runtime::ProfileRuntime> active = call.lease().shared_runtime();
    call.release_lease();
    auto configured = call.app().state<predictions::PredictionSettings>();
    predictions::PredictionSettings settings = configured ? *configured : predictions::PredictionSettings{};
    auto outcome = co_await predictions::prediction_get(std::move(active), std::move(*thread), std::move(*run), std::move(settings));
    co_return input_answer(std::move(outcome));
  });
  registry.add_sync("prediction_cancel", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto run = call.text("run");
    if (!run) return std::unexpected(std::move(run.error()));
    predictions::prediction_cancel(call.runtime(), *run);
    return nlohmann::json(nullptr);
  });
}

}  // namespace kestrova::desktop::input
