#pragma once

// Workspaces and threads: creating and renaming them, loading a thread, the
// workspace check that every writer of a thread runs first, the active runs,
// the sidebar snapshot, the read receipt of a thread and the title a thread
// takes from its first message.
//
// Readers return live threads only (no `deleted_at`); archived ones are
// included with their flag. Names and titles are checked with validate_text
// at 60 characters and stored trimmed. Every writer here raises the change
// revision inside its own transaction or savepoint.

#include <kestrova/base/json_reader.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/run.hpp>
#include <kestrova/core/records/thread.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

inline constexpr std::string_view kNewThreadTitle = "新会话";
inline constexpr std::string_view kUntitledThreadTitle = "新对话";
inline constexpr std::string_view kWorkspaceUnavailableMessage = "工作区不存在或已归档";
inline constexpr std::string_view kThreadMissingMessage = "会话不存在";

// Creates a workspace that is neither default nor archived and answers its
// new id.
StoreResult<std::string> create_workspace(Store& store, std::string_view name);

namespace catalog {
// Passes when the workspace exists and is not archived; otherwise
// kWorkspaceUnavailableMessage. The first check of every writer that adds to
// a thread.
StoreResult<void> check_workspace(Connection& connection, std::string_view workspace_id);
}  // namespace catalog

// Creates a thread titled kNewThreadTitle (title state 'pending') in a
// workspace that passes check_workspace, marks it a project thread when the
// workspace has project folders at this moment, and gives it its working
// folder, all inside one savepoint: on any failure no row of the thread stays.
// Runs on its own or inside the caller's transaction or savepoint. Answers
// the new id.
StoreResult<std::string> create_thread(Connection& connection, std::string_view workspace_id);

// Renames a record of `kind`: "thread" (the title, and the title state becomes
// 'manual') or "workspace" (the name); any other kind is "未知记录类型", an id
// without a row "记录不存在". Neither archive nor deletion state matters, and
// `updated_at` stays.
StoreResult<void> rename_record(Store& store, std::string_view kind, std::string_view id,
                                std::string_view name);

// The live thread `thread_id`; kThreadMissingMessage when there is none.
StoreResult<Thread> load_thread(Connection& connection, std::string_view thread_id);

// Active runs (queued, running, cancelling) of every thread, by creation time,
// ties by id.
StoreResult<std::vector<Run>> active_runs(Connection& connection);
// The first of active_runs(), for callers that refuse work while any run of
// the profile is active.
StoreResult<std::optional<Run>> first_active_run(Store& store);
// The active run of the thread, if it has one (it has at most one).
StoreResult<std::optional<Run>> active_run_of_thread(Connection& connection,
                                                     std::string_view thread_id);
// The run `run_id`; "执行记录不存在" when there is none.
StoreResult<Run> load_run(Store& store, std::string_view run_id);

// Every topic, by creation time, ties by id.
StoreResult<std::vector<Topic>> load_topics(Connection& connection);

// The sidebar snapshot: every workspace (the default first, then by creation
// time), the live threads (most recently updated first), their attention
// states, the topics, the change revision and the active runs, read in this
// order without a transaction; the caller's store lock keeps writers out.
StoreResult<ThreadOverview> load_catalog(Store& store);

// Records that the user has seen `run_id` of the live thread `thread_id`, but
// only when that run is the thread's latest run that no edit replaced and has
// ended. Answers whether the receipt changed (and then raises the revision);
// an older, active, replaced or foreign run, or a receipt that already names
// the run, answers false.
StoreResult<bool> mark_thread_read(Store& store, std::string_view thread_id,
                                   std::string_view run_id);

// The title a thread takes from its first message: the first line that is not
// blank, its Markdown links and images read as their labels (an inserted
// file's name, not its local path), trimmed, without control characters (U+0000..U+001F,
// U+007F..U+009F), cut to 40 characters followed by "…" when longer;
// kUntitledThreadTitle when there is no such line or nothing of it is left.
std::string derive_thread_title(std::string_view text);

}  // namespace kestrova::core
