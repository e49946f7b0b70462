#pragma once

// The seven events the application sends to the front end unasked, with
// their payloads. Every emitter goes through these functions, so a name or a
// payload's form is written once. Events go to the whole application; a
// failure to deliver one is ignored by the emitter.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "window/shell.hpp"

namespace kestrova::desktop::shell::events {

inline constexpr std::string_view kProfileChanged = "profile-changed";
inline constexpr std::string_view kResearchChanged = "research-changed";
inline constexpr std::string_view kStudioChanged = "studio-changed";
inline constexpr std::string_view kStudioOnlineChanged = "studio-online-changed";
inline constexpr std::string_view kDesktopThemeChanged = "desktop-theme-changed";
inline constexpr std::string_view kNotificationActivated = "notification-activated";
inline constexpr std::string_view kLoginRequired = "login-required";

// The scope now active: "guest" or the account profile's scope.
void profile_changed(window::AppHandle& app, std::string_view scope);
// A revision of the active store, -1 after a profile change or skipped
// revisions, 0 for a change of the research library.
void research_changed(window::AppHandle& app, std::int64_t revision);
// The profile switch's pair, in this order: the scope, then -1; the pages'
// next reload (the one the scope's event makes) starts them in a new web
// process.
void profile_switched(window::AppHandle& app, std::string_view scope);
// The studio's status snapshot as its record writes it (the window shell's
// JSON values keep members in key order; the record fixes the order on the
// wire once the shell carries written text).
void studio_changed(window::AppHandle& app, const nlohmann::json& snapshot);
void studio_online_changed(window::AppHandle& app);
// "light" or "dark".
void desktop_theme_changed(window::AppHandle& app, WindowTheme theme);
void notification_activated(window::AppHandle& app);
void login_required(window::AppHandle& app);

}  // namespace kestrova::desktop::shell::events
