/*
 * Reads and saves the interface state and the general settings of the runtime it is given, and
 * answers failures as texts. A save of the general settings runs in a fixed order: take the update
 * lock, load the stored settings, ask whether a channel switch is refused, write, then announce
 * the switch. general_save compares the new value with the stored one loaded under that lock.
 */
#include "input/general_commands.hpp"

#include "shell/commands.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::desktop::input::general_commands {

std::expected<nlohmann::json, std::string> ui_state_get(runtime::ProfileRuntime& runtime) {
  auto entries = runtime::ui_state::get(runtime);
  if (!entries) return std::unexpected(entries.error());
  nlohmann::json answer = nlohmann::json::object();
  for (auto& [key, value] : *entries) answer[key] = std::move(value);
  return answer;
}

std::expected<void, std::string> ui_state_set(runtime::ProfileRuntime& runtime, const nlohmann::json& values) {
  if (!values.is_object()) {
    return std::unexpected(shell::invalid_args_text("values", "ui_state_set", "invalid type: expected a map"));
  }
  // The changes are gathered whole before the store is touched, so one member of a wrong type
  // leaves every key as it was.
  core::UiStateChanges changes;
  for (const auto& [key, value] : values.items()) {
    if (value.is_null()) {
      // An empty optional asks for deletion; a key that is absent from the object is not among the
      // changes.
      changes[key] = std::nullopt;
    } else if (value.is_string()) {
      changes[key] = value.get<std::string>();
    } else {
      return std::unexpected(shell::invalid_args_text("values", "ui_state_set", "invalid type: expected a string or null"));
    }
  }
  return runtime::ui_state::set(runtime, changes);
}

std::expected<nlohmann::json, std::string> general_get(runtime::ProfileRuntime& runtime) {
  auto settings = runtime::general_settings::load(runtime);
  if (!settings) return std::unexpected(settings.error());
  return base::json::to_written_value(*settings);
}

namespace {

// The guest path validates against the stored record and skips the program search; the signed-in
// path looks for changed programs before it saves.
std::expected<void, std::string> general_save(runtime::ProfileRuntime& runtime, bool signed_in,
                                              const core::GeneralSettings& stored, const core::GeneralSettings& value,
                                              const open_with::ProgramSearch& search) {
  if (!signed_in) {
    // A new choice must be a known name; a stored one is kept as it stands.
    if (auto valid = value.validate(stored); !valid) return std::unexpected(std::string(core::kInvalidOpenWithOrShell));
    return runtime::general_settings::write_device_settings(runtime, value);
  }
  // Only a changed choice is looked for, so that a kept one (uninstalled, or
  // a name of another version) never blocks the other fields; "powershell"
  // without pwsh opens the login shell.
  if (value.terminal_shell != stored.terminal_shell && value.terminal_shell != "powershell" &&
      !open_with::find_program(value.terminal_shell, search)) {
    return std::unexpected(std::string(kShellMissing));
  }
  if (value.open_with != stored.open_with && value.open_with != "default" &&
      !open_with::find_program(value.open_with, search)) {
    return std::unexpected(std::string(kProgramMissing));
  }
  return runtime::general_settings::save(runtime, value);
}

}  // namespace

std::expected<void, std::string> general_set(runtime::ProfileRuntime& runtime, bool signed_in,
                                             const core::GeneralSettings& value, const open_with::ProgramSearch& search,
                                             const SettingsChannel* channel) {
  // Declared before all else, so the lock is released last, after the switched callback has run;
  // without a channel or a lock function it stays empty.
  std::unique_lock<std::mutex> held;
  if (channel && channel->lock) held = channel->lock();
  auto stored = runtime::general_settings::load(runtime);
  if (!stored) return std::unexpected(stored.error());
  const bool switching = channel && value.preview_updates != stored->preview_updates;
  if (switching && channel->refusal) {
    // Asked before the write, so a refused switch leaves the other changed fields unsaved too.
    if (auto refused = channel->refusal(runtime)) return std::unexpected(std::move(*refused));
  }
  auto saved = general_save(runtime, signed_in, *stored, value, search);
  if (saved && switching && channel->switched) channel->switched(value.preview_updates);
  return saved;
}

}  // namespace kestrova::desktop::input::general_commands
