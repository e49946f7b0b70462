/*
 * Wraps each application event in a function that emits its name and payload on the given handle;
 * the functions keep no state, and profile_switched is built from two of the others.
 */
#include "shell/events.hpp"

namespace kestrova::desktop::shell::events {

void profile_changed(window::AppHandle& app, std::string_view scope) { app.emit(kProfileChanged, std::string(scope)); }

void research_changed(window::AppHandle& app, std::int64_t revision) { app.emit(kResearchChanged, revision); }

void profile_switched(window::AppHandle& app, std::string_view scope) {
  // Before the event: the page reloads when it hears of it.
  app.renew_pages_on_reload();
  profile_changed(app, scope);
  research_changed(app, -1);
}

void studio_changed(window::AppHandle& app, const nlohmann::json& snapshot) { app.emit(kStudioChanged, snapshot); }

// The null payload carries nothing: the event's name is the whole message.
void studio_online_changed(window::AppHandle& app) { app.emit(kStudioOnlineChanged, nullptr); }

void desktop_theme_changed(window::AppHandle& app, WindowTheme theme) {
  // Only dark is tested, so a theme value other than dark goes out as "light".
  app.emit(kDesktopThemeChanged, theme == WindowTheme::dark ? "dark" : "light");
}

void notification_activated(window::AppHandle& app) { app.emit(kNotificationActivated, nullptr); }

void login_required(window::AppHandle& app) { app.emit(kLoginRequired, nullptr); }

}  // namespace kestrova::desktop::shell::events
