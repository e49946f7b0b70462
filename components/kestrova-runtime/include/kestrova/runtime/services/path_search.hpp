#pragma once

// Path search sessions: a search-as-you-type over the file names below a set
// of folders, done by an engine of its own per session (with an ephemeral
// home under the runtime's temp root, "searches"). The sessions of a runtime
// are its slots' path_search_sessions, at most kMaxSessions at once; each
// has a forwarding task that relays the engine's results to the session's
// status sink until the engine's event stream ends. A session stays
// registered (and counts) until it is stopped or its runtime shuts down,
// also after its engine ended; only a start at the limit first clears the
// sessions nobody can see or stop any more (their sink gone).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::agent {
class EventSubscriber;
}
namespace kestrova::codex {
struct SearchMatch;
}

namespace kestrova::runtime::path_search {

inline constexpr std::size_t kMaxSessions = 4;
inline constexpr std::size_t kMaxQueryChars = 512;
inline constexpr std::string_view kSearchFolder = "searches";
inline constexpr std::string_view kClientName = "kestrova_path_search";
inline constexpr std::string_view kClientVersion = "0.3.3";

inline constexpr std::string_view kClosing = "应用正在关闭";
inline constexpr std::string_view kTooMany = "搜索会话过多，请关闭候选面板后重试";
inline constexpr std::string_view kQueryTooLong = "检索文字过长";
inline constexpr std::string_view kEnded = "搜索会话已结束";
inline constexpr std::string_view kDisconnected = "文件搜索已断开，请重试";

// Where a session's statuses go. `send` answers false when nobody received
// it; `gone` answers true once nobody ever will (the page went away). Both
// are called from the forwarding task and from starts, on any thread.
struct StatusSink {
  std::function<bool(const nlohmann::json&)> send;
  std::function<bool()> gone;
};

// One status as the channel carries it, its written text in a free value:
// query, files (each match's keys as the engine's record lists them),
// searching (always false), error (null or the text), in this order.
nlohmann::json status_json(const std::string& query, const std::vector<codex::SearchMatch>& files,
                           const std::optional<std::string>& error);

// Starts a session over `roots` (canonical, not empty) whose statuses go to
// `sink`; answers its id (a v4 UUID). Failures: kClosing, kTooMany, the
// folder's text, the engine's display text (after the engine was shut down
// and the folder removed), or the folder removal's text.
base::Awaitable<TextResult<std::string>> start_session(std::shared_ptr<ProfileRuntime> runtime,
                                                       std::vector<std::filesystem::path> roots, StatusSink sink);

// Sends `query` (as given) to the session's engine. kEnded for an id that is
// not registered; the engine's display text when the request fails.
base::Awaitable<TextResult<>> update_session(std::shared_ptr<ProfileRuntime> runtime, std::string session_id,
                                             std::string query);

// The forwarding task of one session (public for tests).
base::Awaitable<void> forward_updates(std::string session_id, std::shared_ptr<agent::EventSubscriber> events,
                                      StatusSink sink);

}  // namespace kestrova::runtime::path_search

namespace kestrova::runtime::search_cleanup {

inline constexpr std::string_view kCleanupFailed = "文件搜索临时目录清理失败: ";

// Ends a session: removes its entry, aborts and awaits its forwarding task,
// sends "fuzzyFileSearch/sessionStop" (its failure ignored), shuts the engine
// down and removes the folder. An id that is not registered is success.
// Failure: the folder removal's text, else the engine shutdown's text.
base::Awaitable<TextResult<>> cleanup(std::shared_ptr<ProfileRuntime> runtime, std::string session_id);

// Deletes a session's held folder now, retrying every 25 ms for 2 s; then
// kCleanupFailed with the file-system error. Blocks: call it on a worker.
TextResult<> remove_folder(core::CacheLease& folder);

}  // namespace kestrova::runtime::search_cleanup
