/*
 * Keeps one constant table of command rows and answers questions about commands by name.
 * find_command scans the whole table, while route_member scans a single group through index lists
 * that are built from route_group on first use. Both return pointers into the table, and
 * command_index turns such a row back into its position. The exemption tests used by
 * command_access::check work from name prefixes and a separate guest list, not from the row's own
 * columns, so adding a command means a new row and a look at those rules too.
 */
#include "shell/command_table.hpp"

#include <algorithm>

namespace kestrova::desktop::shell {

namespace {

// name, kind, argument keys, key count, start-up, guest, scope-exempt, lease.
constexpr std::array<CommandSpec, kCommandCount> kCommandTableRows{{
    {"startup_wait", CommandKind::async, {}, 0, true, true, true, LeaseKind::none},
    {"startup_status", CommandKind::sync, {}, 0, true, true, true, LeaseKind::none},
    {"startup_restart", CommandKind::sync, {}, 0, true, true, true, LeaseKind::none},
    {"bootstrap", CommandKind::async, {}, 0, false, true, false, LeaseKind::profile},
    {"check_environment", CommandKind::async, {}, 0, false, false, false, LeaseKind::profile},
    {"conversation", CommandKind::async, {"threadId"}, 1, false, false, false, LeaseKind::profile},
    {"create", CommandKind::sync, {"kind", "name", "workspaceId"}, 3, false, false, false, LeaseKind::profile},
    {"rename", CommandKind::sync, {"kind", "id", "name"}, 3, false, false, false, LeaseKind::profile},
    {"archive", CommandKind::sync, {"kind", "id", "archived"}, 3, false, false, false, LeaseKind::profile},
    {"project", CommandKind::sync, {"id"}, 1, false, false, false, LeaseKind::profile},
    {"save_project", CommandKind::sync, {"id", "name", "directories"}, 3, false, false, false, LeaseKind::profile},
    {"save_topic", CommandKind::sync, {"id", "name", "threadIds"}, 3, false, false, false, LeaseKind::profile},
    {"delete_topic", CommandKind::sync, {"id"}, 1, false, false, false, LeaseKind::profile},
    {"set_thread_topics", CommandKind::sync, {"threadIds", "topicId"}, 2, false, false, false, LeaseKind::profile},
    {"thread_model", CommandKind::async, {"threadId"}, 1, false, false, false, LeaseKind::profile},
    {"thread_directory", CommandKind::async, {"threadId"}, 1, false, false, false, LeaseKind::profile},
    {"mark_thread_read", CommandKind::async, {"threadId", "runId"}, 2, false, false, false, LeaseKind::profile},
    {"duplicate_thread", CommandKind::async, {"threadId"}, 1, false, false, false, LeaseKind::profile},
    {"edit_last", CommandKind::async, {"request"}, 1, false, false, false, LeaseKind::profile},
    {"submit", CommandKind::async, {"request"}, 1, false, false, false, LeaseKind::profile},
    {"send", CommandKind::async, {"request"}, 1, false, false, false, LeaseKind::profile},
    {"submission", CommandKind::async, {"requestId"}, 1, false, true, false, LeaseKind::profile},
    {"abandon_submission", CommandKind::sync, {"requestId"}, 1, false, false, false, LeaseKind::profile},
    {"cancel", CommandKind::sync, {"runId"}, 1, false, false, false, LeaseKind::profile},
    {"retry_now", CommandKind::sync, {"runId", "recoveryId"}, 2, false, false, false, LeaseKind::profile},
    {"read_snapshot", CommandKind::sync, {"runId", "artifactId"}, 2, false, false, false, LeaseKind::profile},
    {"context_usage", CommandKind::async, {"thread"}, 1, false, false, false, LeaseKind::profile},
    {"followup_get", CommandKind::async, {"requestId"}, 1, false, true, false, LeaseKind::profile},
    {"followup_send", CommandKind::async, {"request"}, 1, false, false, false, LeaseKind::profile},
    {"followup_change", CommandKind::async, {"id", "revision", "action", "prompt"}, 4, false, false, false, LeaseKind::profile},
    {"followup_abandon", CommandKind::async, {"requestId"}, 1, false, false, false, LeaseKind::profile},
    {"goal_change", CommandKind::async, {"id", "revision", "action"}, 3, false, false, false, LeaseKind::profile},
    {"question_answer", CommandKind::async, {"run", "question", "answer"}, 3, false, false, false, LeaseKind::profile},
    {"prediction_get", CommandKind::async, {"thread", "run"}, 2, false, false, false, LeaseKind::profile},
    {"prediction_cancel", CommandKind::sync, {"run"}, 1, false, false, false, LeaseKind::profile},
    {"search_conversations", CommandKind::async, {"query"}, 1, false, true, false, LeaseKind::profile},
    {"input_stage", CommandKind::async, {"draft", "name", "kind", "encoded"}, 4, false, false, false, LeaseKind::profile},
    {"input_list", CommandKind::async, {"draft"}, 1, false, true, false, LeaseKind::profile},
    {"input_text", CommandKind::async, {"id"}, 1, false, false, false, LeaseKind::profile},
    {"input_open", CommandKind::async, {"id"}, 1, false, false, false, LeaseKind::profile},
    {"input_preview", CommandKind::async, {"id", "fullSize"}, 2, false, false, false, LeaseKind::profile},
    {"input_remove", CommandKind::sync, {"draft", "id"}, 2, false, false, false, LeaseKind::profile},
    {"input_drafts", CommandKind::async, {}, 0, false, true, false, LeaseKind::profile},
    {"input_discard_drafts", CommandKind::sync, {"drafts"}, 1, false, false, false, LeaseKind::profile},
    {"input_clipboard_files", CommandKind::async, {"draft"}, 1, false, false, false, LeaseKind::profile},
    {"input_clipboard_image", CommandKind::async, {"draft"}, 1, false, false, false, LeaseKind::profile},
    {"input_save_file", CommandKind::async, {"id"}, 1, false, false, false, LeaseKind::profile},
    {"input_run_list", CommandKind::sync, {"runId", "itemId"}, 2, false, false, false, LeaseKind::profile},
    {"profile_scope", CommandKind::sync, {}, 0, false, true, false, LeaseKind::none},
    {"account_current", CommandKind::async, {}, 0, false, true, true, LeaseKind::none},
    {"account_login", CommandKind::async, {"challengeId", "code"}, 2, false, true, true, LeaseKind::none},
    {"account_logout", CommandKind::async, {"allSessions"}, 1, false, true, true, LeaseKind::none},
    {"account_refresh", CommandKind::async, {}, 0, false, true, true, LeaseKind::none},
    {"account_send_code", CommandKind::async, {"phone"}, 1, false, true, true, LeaseKind::none},
    {"wechat_start", CommandKind::async, {"fresh"}, 1, false, true, true, LeaseKind::none},
    {"wechat_poll", CommandKind::async, {"id"}, 1, false, true, true, LeaseKind::none},
    {"wechat_cancel", CommandKind::async, {"id"}, 1, false, true, true, LeaseKind::none},
    {"wechat_complete", CommandKind::async, {"id", "action", "challengeId", "code"}, 4, false, true, true, LeaseKind::none},
    {"wechat_send_code", CommandKind::async, {"id", "phone"}, 2, false, true, true, LeaseKind::none},
    {"identity_wechat_start", CommandKind::async, {}, 0, false, false, false, LeaseKind::none},
    {"identity_wechat_poll", CommandKind::async, {"id"}, 1, false, false, false, LeaseKind::none},
    {"identity_wechat_bind", CommandKind::async, {"id"}, 1, false, false, false, LeaseKind::none},
    {"identity_wechat_cancel", CommandKind::async, {"id"}, 1, false, false, false, LeaseKind::none},
    {"phone_bind", CommandKind::async, {"challengeId", "code"}, 2, false, false, false, LeaseKind::none},
    {"phone_bind_code", CommandKind::async, {"phone"}, 1, false, false, false, LeaseKind::account},
    {"commerce_request", CommandKind::async, {"request"}, 1, false, false, false, LeaseKind::account},
    {"list_models", CommandKind::async, {}, 0, false, true, false, LeaseKind::profile},
    {"save_model", CommandKind::sync, {"draft"}, 1, false, false, false, LeaseKind::profile},
    {"delete_model", CommandKind::sync, {"id", "version"}, 2, false, false, false, LeaseKind::profile},
    {"test_model", CommandKind::async, {"draft"}, 1, false, false, false, LeaseKind::profile},
    {"cancel_model_test", CommandKind::sync, {"id"}, 1, false, false, false, LeaseKind::profile},
    {"model_test_status", CommandKind::sync, {"id"}, 1, false, true, false, LeaseKind::profile},
    {"refresh_model_selection", CommandKind::sync, {"selection"}, 1, false, false, false, LeaseKind::profile},
    {"refresh_managed_models", CommandKind::async, {}, 0, false, true, false, LeaseKind::account},
    {"list_provider_catalog", CommandKind::async, {"refresh"}, 1, false, true, false, LeaseKind::account},
    {"test_provider", CommandKind::async, {"provider", "service", "revision", "key"}, 4, false, false, false, LeaseKind::profile},
    {"connect_provider", CommandKind::sync, {"provider", "service", "revision", "key", "testId"}, 5, false, false, false, LeaseKind::profile},
    {"disconnect_provider", CommandKind::sync, {"provider"}, 1, false, false, false, LeaseKind::profile},
    {"terminal_start", CommandKind::async, {"thread", "workspace", "cols", "rows"}, 4, false, false, false, LeaseKind::profile},
    {"terminal_read", CommandKind::async, {"id", "after"}, 2, false, false, false, LeaseKind::profile},
    {"terminal_write", CommandKind::async, {"id", "text"}, 2, false, false, false, LeaseKind::profile},
    {"terminal_resize", CommandKind::async, {"id", "cols", "rows"}, 3, false, false, false, LeaseKind::profile},
    {"terminal_close", CommandKind::async, {"id"}, 1, false, false, false, LeaseKind::profile},
    {"data_sync", CommandKind::async, {}, 0, false, false, false, LeaseKind::none},
    {"data_status", CommandKind::sync, {}, 0, false, true, false, LeaseKind::none},
    {"data_catalog", CommandKind::async, {}, 0, false, false, false, LeaseKind::none},
    {"data_location", CommandKind::async, {"path"}, 1, false, false, false, LeaseKind::none},
    {"data_pick_location", CommandKind::async, {}, 0, false, false, false, LeaseKind::none},
    {"data_preferences", CommandKind::sync, {"enabled"}, 1, false, true, false, LeaseKind::none},
    {"data_reconcile", CommandKind::async, {}, 0, false, false, false, LeaseKind::none},
    {"data_subscription_preview", CommandKind::async, {"mode"}, 1, false, false, false, LeaseKind::none},
    {"memory_get", CommandKind::sync, {}, 0, false, true, false, LeaseKind::profile},
    {"memory_set", CommandKind::async, {"enabled"}, 1, false, false, false, LeaseKind::profile},
    {"memory_reset", CommandKind::async, {}, 0, false, false, false, LeaseKind::profile},
    {"search_settings_get", CommandKind::sync, {}, 0, false, true, false, LeaseKind::profile},
    {"search_settings_set", CommandKind::sync, {"mode"}, 1, false, false, false, LeaseKind::profile},
    {"studio_status", CommandKind::sync, {}, 0, false, true, false, LeaseKind::none},
    {"studio_view", CommandKind::sync, {"id", "mounted"}, 2, false, false, false, LeaseKind::none},
    {"studio_open_log", CommandKind::async, {}, 0, false, false, false, LeaseKind::profile},
    {"studio_check_update", CommandKind::async, {}, 0, false, false, false, LeaseKind::profile},
    {"studio_auto_update", CommandKind::async, {}, 0, false, false, false, LeaseKind::none},
    {"studio_install_update", CommandKind::async, {"version"}, 1, false, false, false, LeaseKind::profile},
    {"studio_retry_update", CommandKind::sync, {"id"}, 1, false, false, false, LeaseKind::profile},
    {"studio_online_status", CommandKind::sync, {}, 0, false, false, false, LeaseKind::profile},
    {"studio_pending_sources", CommandKind::sync, {}, 0, false, false, false, LeaseKind::profile},
    {"studio_repair", CommandKind::async, {"failureId", "requestId", "selection"}, 3, false, false, false, LeaseKind::profile},
    {"studio_repair_status", CommandKind::async, {}, 0, false, true, false, LeaseKind::profile},
    {"studio_file_info", CommandKind::async, {"reference", "path", "checkText"}, 3, false, false, false, LeaseKind::profile},
    {"studio_file_action", CommandKind::async, {"reference", "path", "action"}, 3, false, false, false, LeaseKind::profile},
    {"composer_skills", CommandKind::async, {"draft"}, 1, false, false, false, LeaseKind::profile},
    {"research_request", CommandKind::async, {"operation", "args"}, 2, false, false, false, LeaseKind::profile},
    {"product_manual", CommandKind::sync, {}, 0, false, true, false, LeaseKind::none},
    {"archive_records", CommandKind::async, {}, 0, false, true, false, LeaseKind::profile},
    {"delete_archives", CommandKind::async, {"ids", "publicationIds"}, 2, false, false, false, LeaseKind::profile},
    {"restore_archive", CommandKind::sync, {"id"}, 1, false, false, false, LeaseKind::profile},
    {"studio_publication", CommandKind::async, {"reference"}, 1, false, false, false, LeaseKind::profile},
    {"studio_publications", CommandKind::async, {"query"}, 1, false, false, false, LeaseKind::profile},
    {"studio_publication_page", CommandKind::async, {"request"}, 1, false, false, false, LeaseKind::profile},
    {"studio_publication_text", CommandKind::async, {"reference", "path"}, 2, false, false, false, LeaseKind::profile},
    {"studio_publication_image", CommandKind::async, {"reference", "path"}, 2, false, false, false, LeaseKind::profile},
    {"studio_publication_table", CommandKind::async, {"reference", "path", "cursor"}, 3, false, false, false, LeaseKind::profile},
    {"studio_publication_preview", CommandKind::async, {"reference", "path"}, 2, false, false, false, LeaseKind::profile},
    {"studio_publication_export", CommandKind::async, {"reference", "path"}, 2, false, false, false, LeaseKind::profile},
    {"studio_publication_status", CommandKind::async, {"reference"}, 1, false, false, false, LeaseKind::profile},
    {"studio_publication_archive", CommandKind::async, {"reference", "archived"}, 2, false, false, false, LeaseKind::profile},
    {"link_open", CommandKind::async, {"thread", "workspace", "path", "action"}, 4, false, false, false, LeaseKind::profile},
    {"link_open_web", CommandKind::async, {"url"}, 1, false, true, false, LeaseKind::none},
    {"link_info", CommandKind::async, {"thread", "workspace", "path", "checkText"}, 4, false, false, false, LeaseKind::profile},
    {"link_preview", CommandKind::async, {"thread", "workspace", "path"}, 3, false, false, false, LeaseKind::profile},
    {"link_copy_content", CommandKind::async, {"thread", "workspace", "path"}, 3, false, false, false, LeaseKind::profile},
    {"link_save_file", CommandKind::async, {"thread", "workspace", "path"}, 3, false, false, false, LeaseKind::profile},
    {"link_save_web", CommandKind::async, {"url"}, 1, false, false, false, LeaseKind::none},
    {"link_table_preview", CommandKind::async, {"thread", "workspace", "path", "cursor"}, 4, false, false, false, LeaseKind::profile},
    {"link_acknowledge_presentation", CommandKind::sync, {"id"}, 1, false, false, false, LeaseKind::profile},
    {"message_image", CommandKind::async, {"thread", "path"}, 2, false, false, false, LeaseKind::profile},
    {"path_resolve", CommandKind::async, {"path"}, 1, false, false, false, LeaseKind::none},
    {"path_pick", CommandKind::async, {"directory", "previewOnly"}, 2, false, false, false, LeaseKind::none},
    {"path_browse", CommandKind::async, {"path", "query", "cursor"}, 3, false, false, false, LeaseKind::none},
    {"path_candidates", CommandKind::async, {"draft", "query", "recent"}, 3, false, false, false, LeaseKind::profile},
    {"path_search_start", CommandKind::async, {"draft", "recent", "root", "channel"}, 4, false, false, false, LeaseKind::profile},
    {"path_search_update", CommandKind::async, {"session", "query", "update"}, 3, false, false, false, LeaseKind::profile},
    {"path_search_stop", CommandKind::async, {"session"}, 1, false, false, false, LeaseKind::profile},
    {"open_local", CommandKind::async, {"thread", "workspace", "path"}, 3, false, false, false, LeaseKind::profile},
    {"desktop_programs", CommandKind::sync, {"shells"}, 1, false, true, false, LeaseKind::none},
    {"pick_project_folders", CommandKind::async, {}, 0, false, false, false, LeaseKind::none},
    {"reading_detail", CommandKind::async, {"threadId", "runId"}, 2, false, false, false, LeaseKind::profile},
    {"reading_outline", CommandKind::async, {"threadId", "known"}, 2, false, false, false, LeaseKind::profile},
    {"reading_page", CommandKind::async, {"threadId", "requests"}, 2, false, false, false, LeaseKind::profile},
    {"source_reads", CommandKind::async, {"runId"}, 1, false, false, false, LeaseKind::profile},
    {"feedback_prepare", CommandKind::sync, {"thread", "reply"}, 2, false, false, false, LeaseKind::profile},
    {"feedback_rating", CommandKind::sync, {"thread", "reply"}, 2, false, false, false, LeaseKind::profile},
    {"feedback_clear", CommandKind::sync, {"thread", "reply"}, 2, false, false, false, LeaseKind::profile},
    {"feedback_submit", CommandKind::async, {"submission", "rating", "reason", "details"}, 4, false, false, false, LeaseKind::account},
    {"general_get", CommandKind::async, {}, 0, false, true, false, LeaseKind::profile},
    {"general_set", CommandKind::sync, {"value"}, 1, false, true, false, LeaseKind::profile},
    {"ui_state_get", CommandKind::async, {}, 0, false, true, false, LeaseKind::profile},
    {"ui_state_set", CommandKind::async, {"values"}, 1, false, true, false, LeaseKind::profile},
    {"notification_status", CommandKind::sync, {}, 0, false, true, false, LeaseKind::none},
    {"notification_preview", CommandKind::sync, {"sound"}, 1, false, true, false, LeaseKind::none},
    {"notification_visibility", CommandKind::sync, {"visible"}, 1, false, true, false, LeaseKind::none},
    {"notification_take_activation", CommandKind::sync, {}, 0, false, false, false, LeaseKind::profile},
    {"appearance_get", CommandKind::sync, {}, 0, true, true, true, LeaseKind::none},
    {"appearance_set", CommandKind::sync, {"value"}, 1, false, true, false, LeaseKind::none},
    {"appearance_ready", CommandKind::sync, {}, 0, true, true, true, LeaseKind::none},
    {"appearance_system_fonts", CommandKind::async, {}, 0, false, true, false, LeaseKind::none},
    {"update_check", CommandKind::async, {"manual"}, 1, false, true, false, LeaseKind::none},
    {"update_status", CommandKind::sync, {}, 0, false, true, false, LeaseKind::none},
    {"update_download", CommandKind::async, {}, 0, false, true, false, LeaseKind::none},
    {"update_install", CommandKind::async, {"confirmed"}, 1, false, true, false, LeaseKind::none},
}};

// Commands that a guest may call although no prefix in guest_exempt covers them. Single names are
// needed where a family is split: `memory_get` is here while `memory_set` and `memory_reset` are
// refused, and `link_open_web` is here while `link_save_web` is not. The size is written out, so a
// 29th name does not compile until it is raised. A size above the number of names would leave
// empty entries, and those would match an empty command name.
constexpr std::array<std::string_view, 28> kGuestAllowList{
    "bootstrap",           "memory_get",          "input_list",           "submission",
    "general_get",         "general_set",         "list_models",          "data_status",
    "ui_state_get",        "ui_state_set",        "input_drafts",         "followup_get",
    "profile_scope",       "studio_status",       "link_open_web",        "product_manual",
    "archive_records",     "desktop_programs",    "data_preferences",     "model_test_status",
    "notification_status", "search_settings_get", "search_conversations", "notification_preview",
    "studio_repair_status", "list_provider_catalog", "refresh_managed_models", "notification_visibility",
};

// The wechat and phone group by full name, since its members have several different beginnings. A
// new command of this family goes to the general group until it is added here, even when its
// `wechat_` prefix already exempts it from the guest and switch rules.
constexpr std::array<std::string_view, 11> kWechatCommands{
    "wechat_start",         "wechat_poll",          "wechat_cancel",        "wechat_complete",
    "wechat_send_code",     "identity_wechat_start", "identity_wechat_poll", "identity_wechat_bind",
    "identity_wechat_cancel", "phone_bind",         "phone_bind_code",
};

// Matches only at the start of the name, so `identity_wechat_start` does not begin with `wechat_`.
// The prefixes passed in this file end in an underscore, which keeps bare words out: `data` has 4
// characters against the 5 of `data_` and fails on length, while `data_sync` passes on its first
// 5.
constexpr bool command_table_begins(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix;
}

// N is deduced from the argument, so one helper serves both the list of 28 and the list of 11. The
// comparison is exact and case-sensitive, and the scan is linear, so the lists need no sorting.
template <std::size_t N>
constexpr bool command_table_listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The members of each group, narrowed by length before the bytes are compared.
struct RouteMembers {
  // Holds row numbers of the table, not names. One byte per entry limits the table to 256 rows;
  // with more, the cast in command_table_routes would wrap and point at a wrong row. Each group
  // has room for the whole table, so no division of the rows among groups can overflow an array.
  std::array<std::array<std::uint8_t, kCommandCount>, kRouteGroupCount> members{};
  // How many entries at the front of the group's array are in use. The rest are zero, and zero is
  // a valid row number, that of `startup_wait`, so a reader has to stop at this count.
  std::array<std::size_t, kRouteGroupCount> counts{};
};

// The lists are built on the first call and the same object is returned from then on. The language
// runs the initialisation of a local static once even when several threads arrive together, and
// the object is const afterwards, so readers need no lock.
const RouteMembers& command_table_routes() {
  static const RouteMembers routes = [] {
    RouteMembers made;
    for (std::size_t i = 0; i < kCommandTableRows.size(); ++i) {
      // Start-up commands belong to no group. Without this skip they would land in the general
      // one, because no rule of route_group matches their names, and route_member would find them
      // there. `appearance_set` is not a start-up command, so it is a general member while
      // `appearance_get` is not.
      if (is_startup_command(kCommandTableRows[i].name)) continue;
      const auto group = static_cast<std::size_t>(route_group(kCommandTableRows[i].name));
      // Appends in table order, then advances the count. `goal_change` is row 31 counted from
      // zero, so the goal group ends up with the single entry 31 and a count of 1; the predictions
      // group gets 33 and 34 and a count of 2.
      made.members[group][made.counts[group]++] = static_cast<std::uint8_t>(i);
    }
    return made;
  }();
  return routes;
}

}  // namespace

// The table has static storage, so the span and pointers into it stay valid for the whole run. A
// row's place in the span equals its command_index, and inserting a row shifts the index of the
// rows after it.
std::span<const CommandSpec> command_table() { return kCommandTableRows; }

// Searches all rows, start-up commands included, which route_member leaves out. The match is exact
// and case-sensitive. A name without a row gives nullptr, so the result has to be tested before
// use. Were a name listed twice, the first row would win.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommandTableRows) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

// `spec` has to be a row of the table itself, reached through command_table, find_command or
// route_member. The index comes from subtracting addresses, which has no defined result for a
// copied CommandSpec.
std::size_t command_index(const CommandSpec& spec) {
  // The difference counts rows, not bytes: the row of `bootstrap` lies three places after the
  // first one and gives 3.
  return static_cast<std::size_t>(&spec - kCommandTableRows.data());
}

// These five names are the ones whose rows have the start-up column set. The column is not read
// here, so a change to either side needs the same change on the other; otherwise the route lists,
// which leave out what this function accepts, no longer agree with the table.
bool is_startup_command(std::string_view name) {
  return name == "startup_wait" || name == "startup_status" || name == "startup_restart" ||
         name == "appearance_get" || name == "appearance_ready";
}

// route_group uses this as its test for the wechat and phone group, so a change to the list moves
// a command between groups too. It says nothing about guest access: `phone_bind` is listed here
// and still requires a login.
bool is_wechat_command(std::string_view name) { return command_table_listed(kWechatCommands, name); }

// Derives the group from the name alone. No name can satisfy two of these rules, so their order
// does not affect the result at present. A new prefix that overlaps an existing one would change
// that, and the narrower test would then have to come first. The route lists are filled through
// this function once, so a changed rule moves the command in route_member as well.
RouteGroup route_group(std::string_view name) {
  if (command_table_begins(name, "ui_state_")) return RouteGroup::ui_state;
  if (command_table_begins(name, "prediction_")) return RouteGroup::predictions;
  if (command_table_begins(name, "data_") || command_table_begins(name, "update_") || name == "commerce_request") {
    return RouteGroup::data_update_commerce;
  }
  if (command_table_begins(name, "feedback_")) return RouteGroup::feedback;
  // The longer prefix `search_settings_` is deliberate in its effect: `search_conversations` does
  // not match it and goes to the general group.
  if (command_table_begins(name, "memory_") || command_table_begins(name, "search_settings_")) {
    return RouteGroup::memory_search;
  }
  // The three names share no prefix, so they are compared in full. The plain `archive` command
  // matches none of them and is a general one, and `studio_publication_archive` is taken by the
  // studio prefix below.
  if (name == "archive_records" || name == "delete_archives" || name == "restore_archive") return RouteGroup::archive;
  if (command_table_begins(name, "studio_") || name == "product_manual" || name == "composer_skills" ||
      name == "research_request") {
    return RouteGroup::studio;
  }
  if (command_table_begins(name, "goal_")) return RouteGroup::goal;
  if (is_wechat_command(name)) return RouteGroup::wechat_phone;
  if (command_table_begins(name, "path_") || command_table_begins(name, "link_") || name == "message_image" ||
      name == "source_reads") {
    return RouteGroup::links;
  }
  if (command_table_begins(name, "reading_")) return RouteGroup::reading;
  // Reached when no rule matched. `submit`, `account_login` and `open_local` end here, but so does
  // a name that is in no row, so this answer does not prove that the command exists.
  return RouteGroup::general;
}

std::string_view route_group_name(RouteGroup group) {
  // The texts stand in the order of the RouteGroup values, because the value is used as the index.
  // Adding, removing or moving an enumerator needs the same change here. A list shorter than
  // kRouteGroupCount would still compile and give an empty name for the groups at the end.
  static constexpr std::array<std::string_view, kRouteGroupCount> names{
      "interface state", "predictions", "data, update and commerce", "feedback", "memory and search", "archive",
      "studio", "goal", "wechat and phone", "links", "reading", "general"};
  // The index is not range-checked, so `group` has to be one of the real enumerators. The returned
  // view refers to a string literal and stays valid after the call.
  return names[static_cast<std::size_t>(group)];
}

// Looks for the command inside one group only. With RouteGroup::goal, `goal_change` is found after
// comparing a single row; with RouteGroup::studio the same name gives nullptr. Start-up commands
// give nullptr for every group. The first call also builds the lists.
const CommandSpec* route_member(RouteGroup group, std::string_view name) {
  const auto& routes = command_table_routes();
  const auto g = static_cast<std::size_t>(group);
  for (std::size_t i = 0; i < routes.counts[g]; ++i) {
    // Binding a reference matters here: the address returned below is that of the table's row,
    // which outlives the call and can be passed to command_index. A copy would be gone on return.
    const CommandSpec& spec = kCommandTableRows[routes.members[g][i]];
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

// Tells check which commands a guest may run. `account_login` passes by prefix and `bootstrap` by
// the list, while `identity_wechat_start` and `submit` match neither and are answered with the
// login text. A new command under one of the four prefixes is open to guests at once, without an
// entry in the list. Changing only the guest column of a row does not change this answer.
bool guest_exempt(std::string_view name) {
  return command_table_begins(name, "account_") || command_table_begins(name, "wechat_") ||
         command_table_begins(name, "appearance_") || command_table_begins(name, "update_") ||
         command_table_listed(kGuestAllowList, name);
}

// check asks this twice: an exempt command passes with an outdated scope and also while a profile
// switch is running. So `account_logout` gets through in both cases, whereas `appearance_set`,
// though open to guests, is refused in both. `identity_wechat_poll` is not exempt, because the
// prefix has to stand at the start of the name.
bool switch_exempt(std::string_view name) {
  return command_table_begins(name, "account_") || command_table_begins(name, "wechat_");
}

// This is only the part of the guest rule that is listed by name. Commands let through by prefix,
// such as `update_check`, are not in it, so guest_exempt is the function to ask whether a guest
// may run a command.
std::span<const std::string_view> guest_allow_list() { return kGuestAllowList; }

}  // namespace kestrova::desktop::shell
