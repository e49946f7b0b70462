#pragma once

// The front end's interface state and the general settings: the bodies of
// ui_state_get, ui_state_set, general_get and general_set on the leased
// runtime. Arguments arrive as parsed JSON; errors are texts.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "input/open_with.hpp"
#include "kestrova/core/records/general_settings.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::desktop::input::general_commands {

inline constexpr std::string_view kShellMissing = "所选 Shell 未安装";
inline constexpr std::string_view kProgramMissing = "所选打开应用未安装";

std::expected<nlohmann::json, std::string> ui_state_get(runtime::ProfileRuntime& runtime);
// `values`: an object whose members are texts (stored) or null (deleted).
std::expected<void, std::string> ui_state_set(runtime::ProfileRuntime& runtime, const nlohmann::json& values);

std::expected<nlohmann::json, std::string> general_get(runtime::ProfileRuntime& runtime);

// How a change of the general settings meets the desktop's updates, put in
// the application state by the start-up: `lock` holds the update check lock
// for the whole change; `refusal` answers why the update channel cannot be
// switched now, if it cannot; `switched` starts the updates over on the new
// channel after a saved switch (still under the lock).
struct SettingsChannel {
  std::function<std::unique_lock<std::mutex>()> lock;
  std::function<std::optional<std::string>(runtime::ProfileRuntime&)> refusal;
  std::function<void(bool preview)> switched;
};

// Saves `value` for the runtime. For a signed-in profile a changed shell and
// a changed open-with choice other than "default" must be installed; the
// guest's record goes to the device settings file, validated but unchecked
// for programs. A switch of `preview_updates` goes through `channel` when
// there is one.
std::expected<void, std::string> general_set(runtime::ProfileRuntime& runtime, bool signed_in,
                                             const core::GeneralSettings& value, const open_with::ProgramSearch& search,
                                             const SettingsChannel* channel = nullptr);

}  // namespace kestrova::desktop::input::general_commands
