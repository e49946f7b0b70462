#include "input/input_commands.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "input/appearance.hpp"
#include "input/general_commands.hpp"
#include "input/open_with.hpp"
#include "input/predictions.hpp"
#include "input/system_fonts.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/host.hpp"

namespace kestrova::desktop::input {

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

namespace {

template <class T>
void input_answer(window::Responder& responder, std::expected<T, std::string> outcome) {
  if (!outcome) {
    responder.reject(outcome.error());
  } else if constexpr (std::is_void_v<T>) {
    responder.resolve(nullptr);
  } else {
    responder.resolve(std::move(*outcome));
  }
}

open_with::ProgramSearch input_program_search(const window::AppHandle& app) {
  if (auto injected = app.state<open_with::ProgramSearch>()) return *injected;
  if (auto host = app.state<shell::DesktopHost>(); host && host->variable) return open_with::ProgramSearch{host->variable};
  return open_with::ProgramSearch::from_process();
}

// Runs `body` (lease → outcome) on a worker with a lease of the active
// runtime, and answers with its outcome; a body that throws answers
// kInterrupted.
template <class Body>
void input_on_worker(window::AppHandle& app, window::Responder responder, Body body) {
  auto profiles = app.state<runtime::RuntimeProfiles>();
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!profiles || !desktop) {
    responder.reject(std::string(kRuntimeNotReady));
    return;
  }
  desktop->spawn([](std::shared_ptr<runtime::RuntimeProfiles> profiles, std::shared_ptr<shell::DesktopRuntime> desktop,
                    window::Responder responder, Body body) -> base::Awaitable<void> {
    bool interrupted = false;
    try {
      auto outcome = co_await desktop->workers().run_blocking([&] {
        auto lease = profiles->lease();
        using Outcome = decltype(body(*lease));
        if (!lease) return Outcome(std::unexpected(lease.error()));
        return body(*lease);
      });
      input_answer(responder, std::move(outcome));
    } catch (const std::exception&) {
      interrupted = true;
    }
    if (interrupted) responder.reject(std::string(kInterrupted));
  }(std::move(profiles), std::move(desktop), std::move(responder), std::move(body)));
}

const nlohmann::json* input_argument(const window::InvokeRequest& request, std::string_view key) {
  if (!request.args.is_object()) return nullptr;
  auto it = request.args.find(key);
  return it == request.args.end() ? nullptr : &*it;
}

}  // namespace

bool handle_input_command(window::AppHandle& app, window::InvokeRequest& request, window::Responder& responder) {
  const std::string& name = request.command;
  if (name == "appearance_get") {
    input_answer(responder, appearance::get(app));
    return true;
  }
  if (name == "appearance_ready") {
    input_answer(responder, appearance::mark_ready(app, request.window));
    return true;
  }
  if (name == "appearance_set") {
    const nlohmann::json* value = nullptr;
    if (request.args.is_object()) {
      auto it = request.args.find("value");
      if (it != request.args.end()) value = &*it;
    }
    if (value == nullptr) {
      responder.reject(invalid_argument_text(name, "value", "command appearance_set missing required key value"));
      return true;
    }
    auto record = appearance::from_value(*value);
    if (!record) {
      responder.reject(invalid_argument_text(name, "value", record.error()));
      return true;
    }
    input_answer(responder, appearance::set(app, request.window, *record));
    return true;
  }
  if (name == "ui_state_get") {
    input_on_worker(app, std::move(responder),
                    [](runtime::ProfileLease& lease) { return general_commands::ui_state_get(lease.runtime()); });
    return true;
  }
  if (name == "ui_state_set") {
    const nlohmann::json* values = input_argument(request, "values");
    if (values == nullptr) {
      responder.reject(invalid_argument_text(name, "values", "command ui_state_set missing required key values"));
      return true;
    }
    input_on_worker(app, std::move(responder), [values = *values](runtime::ProfileLease& lease) {
      return general_commands::ui_state_set(lease.runtime(), values);
    });
    return true;
  }
  if (name == "general_get") {
    input_on_worker(app, std::move(responder),
                    [](runtime::ProfileLease& lease) { return general_commands::general_get(lease.runtime()); });
    return true;
  }
  if (name == "general_set") {
    const nlohmann::json* value = input_argument(request, "value");
    if (value == nullptr) {
      responder.reject(invalid_argument_text(name, "value", "command general_set missing required key value"));
      return true;
    }
    auto record = base::json::from_value<core::GeneralSettings>(*value);
    if (!record) {
      responder.reject(invalid_argument_text(name, "value", record.error().text()));
      return true;
    }
    auto profiles = app.state<runtime::RuntimeProfiles>();
    const bool signed_in = profiles && profiles->scope() != runtime::kGuestScope;
    input_on_worker(app, std::move(responder),
                    [settings = std::move(*record), signed_in, search = input_program_search(app)](runtime::ProfileLease& lease) {
                      return general_commands::general_set(lease.runtime(), signed_in, settings, search);
                    });
    return true;
  }
  if (name == "appearance_system_fonts") {
    auto desktop = app.state<shell::DesktopRuntime>();
    auto configured = app.state<system_fonts::FontConfiguration>();
    std::optional<std::filesystem::path> file;
    if (configured) file = configured->file;
    desktop->spawn([](std::shared_ptr<shell::DesktopRuntime> desktop, window::Responder responder,
                      std::optional<std::filesystem::path> file) -> base::Awaitable<void> {
      bool unfinished = false;
      try {
        auto families = co_await desktop->workers().run_blocking([&] { return system_fonts::system_font_families(file); });
        if (families) {
          responder.resolve(system_fonts::to_json(*families));
        } else {
          responder.reject(families.error());
        }
      } catch (const std::exception&) {
        unfinished = true;
      }
      if (unfinished) responder.reject(std::string(system_fonts::kTaskUnfinished));
    }(std::move(desktop), std::move(responder), std::move(file)));
    return true;
  }
  if (name == "context_usage" || name == "prediction_get" || name == "prediction_cancel") {
    const bool needs_thread = name != "prediction_cancel";
    const bool needs_run = name != "context_usage";
    const nlohmann::json* thread = input_argument(request, "thread");
    const nlohmann::json* run = input_argument(request, "run");
    if (needs_thread && (thread == nullptr || !thread->is_string())) {
      responder.reject(invalid_argument_text(name, "thread", "invalid type: expected a string"));
      return true;
    }
    if (needs_run && (run == nullptr || !run->is_string())) {
      responder.reject(invalid_argument_text(name, "run", "invalid type: expected a string"));
      return true;
    }
    if (name == "context_usage") {
      input_on_worker(app, std::move(responder), [thread = thread->get<std::string>()](runtime::ProfileLease& lease) {
        return predictions::context_usage(lease.runtime(), thread);
      });
      return true;
    }
    auto profiles = app.state<runtime::RuntimeProfiles>();
    auto desktop = app.state<shell::DesktopRuntime>();
    if (!profiles || !desktop) {
      responder.reject(std::string(kRuntimeNotReady));
      return true;
    }
    // The lease is given back at once: a prediction never holds up a switch.
    std::shared_ptr<runtime::ProfileRuntime> active;
    {
      auto lease = profiles->lease();
      if (!lease) {
        responder.reject(lease.error());
        return true;
      }
      active = lease->shared_runtime();
    }
    if (name == "prediction_cancel") {
      predictions::prediction_cancel(*active, run->get<std::string>());
      responder.resolve(nullptr);
      return true;
    }
    auto configured = app.state<predictions::PredictionSettings>();
    predictions::PredictionSettings settings = configured ? *configured : predictions::PredictionSettings{};
    desktop->spawn([](std::shared_ptr<runtime::ProfileRuntime> active, std::string thread, std::string run,
                      predictions::PredictionSettings settings, window::Responder responder) -> base::Awaitable<void> {
      auto answer = co_await predictions::prediction_get(std::move(active), std::move(thread), std::move(run), std::move(settings));
      input_answer(responder, std::move(answer));
    }(std::move(active), thread->get<std::string>(), run->get<std::string>(), std::move(settings), std::move(responder)));
    return true;
  }
  if (name == "desktop_programs") {
    const nlohmann::json* shells = input_argument(request, "shells");
    if (shells == nullptr || !shells->is_boolean()) {
      responder.reject(invalid_argument_text(name, "shells", "invalid type: expected a boolean"));
      return true;
    }
    responder.resolve(open_with::to_json(open_with::choices(shells->get<bool>(), input_program_search(app))));
    return true;
  }
  return false;
}

}  // namespace kestrova::desktop::input
