#pragma once

// The user's general preferences of the desktop application, one record of
// eleven fields. Written as compact JSON with all eleven keys (the answer of
// `general_get`, the `general_settings` row, "general.json"); read from an
// object or a positional array of at most eleven values, where a missing key
// takes its default and null is refused. Unknown keys are refused.
//
// GeneralSettings{} is the default record. A record as read holds any texts
// in `open_with` and `terminal_shell`: validate() is what restricts them, so
// it runs before a record is saved and before a program name of a loaded one
// is acted on. A save validates against the record it replaces, so that a
// stored name this version does not know (written by another version, or by
// hand) stays as it stands until the user makes a new choice.

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/followup_mode.hpp"
#include "kestrova/core/store_error.hpp"

namespace kestrova::core {

// The composer's send key; stored and returned unchanged, the front end
// interprets it.
enum class SendShortcut : std::uint8_t { enter, multiline, control_enter };

// When a desktop notification is given: never, only while the user is away
// from the application, or always.
enum class NotificationMode : std::uint8_t { never, away, always };

// The sound of a desktop notification: "breakout.wav", "range.wav",
// "missed.wav" or none.
enum class NotificationSound : std::uint8_t { breakout, range, missed, none };

// The one refusal of GeneralSettings::validate.
inline constexpr std::string_view kInvalidOpenWithOrShell = "打开方式或终端 Shell 无效";

struct GeneralSettings {
  // "default", "explorer", "vscode", "cursor" or "visualstudio" once valid.
  std::string open_with = "default";
  // "powershell", "cmd", "git_bash" or "wsl" once valid.
  std::string terminal_shell = "powershell";
  bool plain_text = false;
  bool predicted_messages = true;
  bool show_context = false;
  bool preview_updates = false;  // the studio follows preview releases
  SendShortcut send_shortcut = SendShortcut::enter;
  FollowupMode followup_mode = FollowupMode::queue;
  NotificationMode turn_notifications = NotificationMode::away;
  bool question_notifications = true;
  NotificationSound notification_sound = NotificationSound::breakout;

  // Checks `open_with` and `terminal_shell` against the accepted names
  // (exact, case-sensitive); a choice equal to the one of `kept` passes as
  // it stands; anything else fails with the store message
  // kInvalidOpenWithOrShell. Checks nothing else. The defaults are accepted
  // names, so validate() checks the names alone.
  StoreResult<void> validate(const GeneralSettings& kept) const;
  StoreResult<void> validate() const;

  bool operator==(const GeneralSettings&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::EnumDescribe<kestrova::core::SendShortcut> {
  using E = kestrova::core::SendShortcut;
  static constexpr std::string_view name = "SendShortcut";
  static constexpr std::array spellings{spelling(E::enter, "enter"), spelling(E::multiline, "multiline"),
                                        spelling(E::control_enter, "control_enter")};
};

template <>
struct kestrova::base::json::EnumDescribe<kestrova::core::NotificationMode> {
  using E = kestrova::core::NotificationMode;
  static constexpr std::string_view name = "NotificationMode";
  static constexpr std::array spellings{spelling(E::never, "never"), spelling(E::away, "away"),
                                        spelling(E::always, "always")};
};

template <>
struct kestrova::base::json::EnumDescribe<kestrova::core::NotificationSound> {
  using E = kestrova::core::NotificationSound;
  static constexpr std::string_view name = "NotificationSound";
  static constexpr std::array spellings{spelling(E::breakout, "breakout"), spelling(E::range, "range"),
                                        spelling(E::missed, "missed"), spelling(E::none, "none")};
};

template <>
struct kestrova::base::json::Describe<kestrova::core::GeneralSettings> {
  using T = kestrova::core::GeneralSettings;
  static constexpr std::string_view name = "GeneralSettings";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("open_with", &T::open_with, with_default),
      field("terminal_shell", &T::terminal_shell, with_default),
      field("plain_text", &T::plain_text, with_default),
      field("predicted_messages", &T::predicted_messages, with_default),
      field("show_context", &T::show_context, with_default),
      field("preview_updates", &T::preview_updates, with_default),
      field("send_shortcut", &T::send_shortcut, with_default),
      field("followup_mode", &T::followup_mode, with_default),
      field("turn_notifications", &T::turn_notifications, with_default),
      field("question_notifications", &T::question_notifications, with_default),
      field("notification_sound", &T::notification_sound, with_default),
  };
};
