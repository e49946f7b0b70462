/*
 * Expands a static list of plug-in commands into a map keyed by full command name, then answers
 * whether a given caller may run a given command. Only names present in the map can pass, so a
 * command without a row in the list is refused. For a listed command, a single grant has to fit
 * both the caller's context and one of its labels. Nothing here changes a table once it has been
 * resolved.
 */
#include "context/permissions.hpp"

#include <initializer_list>

#include "kestrova/base/text.hpp"

namespace kestrova::desktop {
namespace {

// Neither member owns its text, and the list does not own its array of commands. That array lasts
// for the whole program because the braces initialise the namespace-scope table directly; a row
// assembled inside a function and returned from it would refer to a dead array.
struct PermissionsPlugin {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// The core default set of the nine plug-ins, with the five window operations
// of the drawn title bar added. Nothing of the dialog or updater plug-ins.
const PermissionsPlugin kPermissionsGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows", "version",
      "shell_version"}},
    // The web view's clipboard, which WebKitGTK opens to a page only during a
    // user's gesture: the shell writes the system clipboard for the page.
    {"clipboard-manager", {"write_text"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend", "remove",
      "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "destroy", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "scale_factor", "scene_identifier", "start_dragging", "theme", "title", "toggle_maximize"}},
};

// Label patterns are globs with "*" (any run) and "?" (one character).
bool permissions_any(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& pattern : patterns) {
    if (base::matches_wildcard(pattern, label)) return true;
  }
  // An empty pattern list ends here, so it matches no label at all, not every label.
  return false;
}

}  // namespace

PermissionTable PermissionTable::resolved() {
  PermissionTable table;
  for (const PermissionsPlugin& plugin : kPermissionsGranted) {
    for (std::string_view command : plugin.commands) {
      // The key must equal the string a caller passes to check, character for character: "event"
      // and "emit_to" give "plugin:event|emit_to".
      std::string name = "plugin:";
      name += plugin.plugin;
      name += "|";
      name += command;
      // The last braces leave the web view patterns empty, so these grants match through the
      // window label alone. A command listed twice would gain a second equal grant, which does not
      // alter what check answers.
      table.allowed_[std::move(name)].push_back(CommandGrant{ExecutionContext::local, {"main"}, {}});
    }
  }
  return table;
}

std::expected<void, std::string> PermissionTable::check(std::string_view command, const CommandCaller& caller) const {
  // The map's transparent comparison lets the view be looked up without building a string.
  if (auto it = allowed_.find(command); it != allowed_.end()) {
    for (const CommandGrant& grant : it->second) {
      // True when both sides are local or both are not: a local grant refuses remote content even
      // in the window "main", and a remote grant would refuse local content.
      const bool context_matches = (grant.context == ExecutionContext::local) == caller.local;
      if (context_matches && (permissions_any(grant.windows, caller.window) || permissions_any(grant.webviews, caller.webview))) {
        return {};
      }
    }
  }
  // An unknown command and a caller that fits no grant end in the same text.
  return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

std::string command_not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace kestrova::desktop
