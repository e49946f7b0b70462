/*
 * Runs file search sessions, each with its own engine and cache folder, and passes their results
 * to a status sink. start_session reserves an id in the registry, prepares the folder, launches
 * the engine, starts the search and spawns forward_updates, which turns engine notifications into
 * statuses. update_session sends a new query to the registered engine, and cleanup takes a session
 * out of the registry and ends it. The registry is guarded by path_search_mutex, which is held
 * only for short lookups and changes and never across an await. Whoever takes an entry out must
 * end it.
 */
#include "kestrova/runtime/services/path_search.hpp"

#include <chrono>
#include <iostream>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/file_search.hpp"
#include "kestrova/codex/requests.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/runtime/profiles/runtime_workers.hpp"

namespace kestrova::runtime {

namespace {

// One status on a session's channel.
struct PathSearchStatus {
  std::string query;
  // Replaced as a whole by each update; the entries are not added up over time.
  std::vector<codex::SearchMatch> files;
  bool searching = false;
  std::optional<std::string> error;
};

}  // namespace

}  // namespace kestrova::runtime

// Keys in this order, the matches' as theirs; error null when absent.
template <>
struct kestrova::base::json::Describe<kestrova::runtime::PathSearchStatus> {
  using T = kestrova::runtime::PathSearchStatus;
  static constexpr std::string_view name = "PathSearchStatus";
  static constexpr auto fields = std::tuple{
      field("query", &T::query),
      field("files", &T::files),
      field("searching", &T::searching),
      field("error", &T::error),
  };
};

namespace kestrova::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json path_search_session_params(const std::string& id) {
  json params = json::object();
  params["sessionId"] = id;
  return params;
}

// The entry of `id`, taken out of the registry; none when not registered.
std::optional<PathSearchSession> path_search_take(ServiceSlots& slots, const std::string& id) {
  std::lock_guard lock(slots.path_search_mutex);
  auto found = slots.path_search_sessions.find(id);
  if (found == slots.path_search_sessions.end()) return std::nullopt;
  // Moved out and erased under one lock, so of two stops for the same id only one gets the session
  // and the other finds nothing.
  PathSearchSession taken = std::move(found->second);
  slots.path_search_sessions.erase(found);
  return taken;
}

// Ends what a session holds: its forwarding task, its engine (after the
// stop request) and its folder.
asio::awaitable<TextResult<>> path_search_end(std::shared_ptr<ProfileRuntime> runtime, std::string id,
                                              PathSearchSession session) {
  // The forwarder is stopped and joined before the engine: left running, it would take the closing
  // event stream for a lost connection and send the disconnected status for a session that was
  // ended on purpose.
  if (session.forwarding && session.forwarding->state()) {
    session.forwarding->abort();
    (void)co_await session.forwarding->state()->handle.join();
  }
  // Remembered rather than returned, so that the folder is still removed when the engine did not
  // shut down properly.
  std::optional<std::string> engine_error;
  if (session.engine) {
    // The answer to the stop request is dropped; the shutdown that follows decides whether the
    // engine ended.
    json params = path_search_session_params(id);
    std::string operation = "stop";
    (void)co_await codex::file_search::session_request(*session.engine, std::move(operation), std::move(params));
    auto stopped = co_await session.engine->shutdown();
    if (!stopped) engine_error = stopped.error().display();
  }
  if (session.cleanup) {
    // Filled by the worker and read here after the join. The pointer is shared because the job
    // must own its target even if this coroutine goes away.
    auto outcome = std::make_shared<std::optional<TextResult<>>>();
    std::function<void()> remove = [cleanup = std::move(session.cleanup), outcome]() { outcome->emplace(cleanup()); };
    auto removing = runtime_workers::run(runtime, std::move(remove));
    co_await std::move(removing);
    // A failed cleanup is reported before an engine error.
    if (!**outcome) co_return std::move(**outcome);
  }
  if (engine_error) co_return std::unexpected(std::move(*engine_error));
  co_return TextResult<>{};
}

// The handshake of a session's engine, written here with the session's own
// client name; the engine counts as initialised once "initialized" is out.
asio::awaitable<codex::EngineResult<void>> path_search_handshake(codex::CodexEngine& engine) {
  codex::RequestPath& path = engine.request_path();
  // Held until the function returns, so two handshakes on one engine cannot interleave: the second
  // waits, then finds the flag set and gets the already-initialised error.
  auto guard = co_await path.initialized_lock().lock();
  if (path.initialized_flag()) co_return std::unexpected(codex::AgentError::already_initialized());
  json params = json::object();
  params["clientInfo"] = json{{"name", path_search::kClientName}, {"version", path_search::kClientVersion}};
  params["capabilities"] = json{{"experimentalApi", true}};
  auto answered = co_await codex::requests::await_response(path, "initialize", std::move(params));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  const json initialized = {{"method", "initialized"}, {"params", json::object()}};
  auto sent = co_await codex::requests::write_message(path, initialized);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Set last, after the message was written. A failure on the way leaves it false, so the engine
  // does not count as ready.
  path.initialized_flag() = true;
  co_return codex::EngineResult<void>();
}

// At the limit: the sessions whose sink is gone, taken out of the registry
// (the caller holds its mutex). Nobody holds their ids any more (the page
// that started them went away), so nobody could ever stop them, and four of
// them would refuse every later start until the program ends. A session
// whose engine ended (forwarding over) but whose page still shows it keeps
// its place until that page stops it.
std::vector<std::pair<std::string, PathSearchSession>> path_search_take_lost(ServiceSlots& slots) {
  std::vector<std::pair<std::string, PathSearchSession>> lost;
  for (auto it = slots.path_search_sessions.begin(); it != slots.path_search_sessions.end();) {
    PathSearchSession& session = it->second;
    const bool starting = !session.engine;  // a start in progress has no engine yet
    // A session without a lost callback is never taken, since nothing can tell whether its page is
    // gone.
    if (!starting && session.lost && session.lost()) {
      lost.emplace_back(it->first, std::move(session));
      // The entry was moved from just before; erase gives the next position, which keeps the walk
      // valid.
      it = slots.path_search_sessions.erase(it);
    } else {
      ++it;
    }
  }
  return lost;
}

// Tells start_session whether it may go on or which refusal to return; closing is tested before
// the limit.
enum class PathSearchReservation { reserved, closing, too_many };

// Reserves `id` in the registry: an entry without an engine, which counts
// against the limit while the start runs.
PathSearchReservation path_search_reserve(ProfileRuntime& runtime, const std::string& id,
                                          std::vector<std::pair<std::string, PathSearchSession>>* lost) {
  ServiceSlots& slots = runtime.slots();
  // Held over the closing check, the count and the insert. With a gap between them, two starts
  // could both take the last place.
  std::lock_guard lock(slots.path_search_mutex);
  if (runtime.closing()) return PathSearchReservation::closing;
  // Lost sessions are looked for only when the registry is full. If one is found at the limit,
  // taking it out frees a place and the second size check lets the new id in. The caller must end
  // what it receives in lost.
  if (lost && slots.path_search_sessions.size() >= path_search::kMaxSessions) *lost = path_search_take_lost(slots);
  if (slots.path_search_sessions.size() >= path_search::kMaxSessions) return PathSearchReservation::too_many;
  slots.path_search_sessions.emplace(id, PathSearchSession{});
  return PathSearchReservation::reserved;
}

// Erasing an id that is no longer there does nothing, so this may be called even after a shutdown
// has taken the reservation.
void path_search_unreserve(ServiceSlots& slots, const std::string& id) {
  std::lock_guard lock(slots.path_search_mutex);
  slots.path_search_sessions.erase(id);
}

}  // namespace

// ---------------------------------------------------------------------------

json path_search::status_json(const std::string& query, const std::vector<codex::SearchMatch>& files,
                              const std::optional<std::string>& error) {
  // The searching field is written as false for updates and for the final status alike.
  return base::json::to_written_value(PathSearchStatus{query, files, false, error});
}

// Runs until the event stream ends or the transport closes, then sends one last status with the
// disconnected text. It stays silent when it is aborted by path_search_end.
asio::awaitable<void> path_search::forward_updates(std::string session_id, std::shared_ptr<agent::EventSubscriber> events,
                                                   StatusSink sink) {
  std::string query;
  std::vector<codex::SearchMatch> files;
  for (;;) {
    auto event = co_await events->next_event();
    if (!event || std::holds_alternative<agent::TransportClosed>(*event)) break;
    auto* notification = std::get_if<agent::Notification>(&*event);
    if (!notification) continue;
    auto update = codex::file_search::parse_session_update(session_id, notification->method,
                                                           std::move(notification->params));
    // Notifications that do not parse as an update of this session are passed over.
    if (!update) continue;
    query = std::move(update->query);
    files = std::move(update->files);
    if (sink.send) (void)sink.send(status_json(query, files, std::nullopt));
  }
  // The last query and files go out again with the error, so the results stay visible after a
  // disconnect; both are empty when no update ever came.
  if (sink.send) (void)sink.send(status_json(query, files, std::string(kDisconnected)));
}

asio::awaitable<TextResult<std::string>> path_search::start_session(std::shared_ptr<ProfileRuntime> runtime,
                                                                    std::vector<fs::path> roots, StatusSink sink) {
  // The reference stays valid over all the waits because the coroutine holds the runtime's shared
  // pointer.
  ServiceSlots& slots = runtime->slots();
  // 2-4. The id is reserved at once, so that the limit holds across starts
  // that run at the same time.
  const std::string id = base::new_uuid_v4();
  std::vector<std::pair<std::string, PathSearchSession>> lost;
  switch (path_search_reserve(*runtime, id, &lost)) {
    case PathSearchReservation::closing:
      co_return std::unexpected(std::string(kClosing));
    case PathSearchReservation::too_many:
      co_return std::unexpected(std::string(kTooMany));
    case PathSearchReservation::reserved:
      break;
  }
  // Sessions nobody can see any more are ended before the new one starts.
  for (auto& [lost_id, session] : lost) {
    auto ending = path_search_end(runtime, lost_id, std::move(session));
    // A lost session that cannot be ended properly is only logged; it has already left the
    // registry and must not block the new start.
    if (auto ended = co_await std::move(ending); !ended) std::cerr << "停止文件搜索失败: " << ended.error() << '\n';
  }
  // 5.
  auto folder = std::make_shared<std::optional<TextResult<core::CacheLease>>>();
  std::function<void()> ensure = [root = runtime->config().temp_dir / kSearchFolder, id, folder]() {
    folder->emplace(core::storage_paths::ensure_cache_directory(root, id, true));
  };
  auto ensuring = runtime_workers::run(runtime, std::move(ensure));
  co_await std::move(ensuring);
  if (!**folder) {
    // Each failure after the reservation must give the id back, otherwise the empty entry would
    // use up a place for good: path_search_take_lost skips entries without an engine.
    path_search_unreserve(slots, id);
    co_return std::unexpected(std::move((*folder)->error()));
  }
  // The lease is put behind a shared pointer because the cleanup below is a std::function, which
  // needs a copyable callable.
  auto held = std::make_shared<core::CacheLease>(std::move(***folder));
  // 6.
  codex::EngineLaunch launch(runtime->config().engine_program, held->path());
  auto engine = co_await runtime_engines::launch(*runtime, std::move(launch));
  if (!engine) {
    path_search_unreserve(slots, id);
    co_return std::unexpected(std::move(engine.error()));
  }
  // 7. Subscribed before anything is sent: no result of the session is missed.
  auto events = (*engine)->events();
  // 8-9.
  auto shaken = co_await path_search_handshake(**engine);
  // A failed start request is written into shaken as well, so the branch below undoes both kinds
  // of failure.
  if (shaken) {
    json params = path_search_session_params(id);
    json list = json::array();
    for (const auto& root : roots) list.push_back(root.string());
    params["roots"] = std::move(list);
    std::string operation = "start";
    auto started = co_await codex::file_search::session_request(**engine, std::move(operation), std::move(params));
    if (!started) shaken = std::unexpected(std::move(started.error()));
  }
  std::function<TextResult<>()> cleanup = [held]() { return search_cleanup::remove_folder(*held); };
  // 10.
  if (!shaken) {
    // The place is freed first, then the engine is shut down, and only then is the folder removed,
    // since the engine was launched on it. If the removal fails, its error is returned instead of
    // the start's.
    path_search_unreserve(slots, id);
    (void)co_await (*engine)->shutdown();
    auto outcome = std::make_shared<std::optional<TextResult<>>>();
    std::function<void()> remove = [cleanup, outcome]() { outcome->emplace(cleanup()); };
    auto removing = runtime_workers::run(runtime, std::move(remove));
    co_await std::move(removing);
    if (!**outcome) co_return std::unexpected(std::move((*outcome)->error()));
    co_return std::unexpected(shaken.error().display());
  }
  // 11.
  std::function<bool()> gone = sink.gone;
  auto executor = co_await asio::this_coro::executor;
  auto forwarder = forward_updates(id, std::move(events), std::move(sink));
  RuntimeTask forwarding = make_runtime_task(base::spawn_task(executor, std::move(forwarder)));
  // 12. The reservation is gone when the runtime's shutdown took it: the
  // session ends again at once.
  PathSearchSession session{*engine, std::move(forwarding), std::move(cleanup), std::move(gone)};
  {
    std::lock_guard lock(slots.path_search_mutex);
    auto reserved = slots.path_search_sessions.find(id);
    if (reserved != slots.path_search_sessions.end()) {
      // Fills the reserved entry. From now on update_session finds an engine here, and the session
      // can be taken as lost.
      reserved->second = std::move(session);
      co_return id;
    }
  }
  // Run outside the block above, because ending a session waits for tasks and must not hold the
  // mutex.
  auto ending = path_search_end(runtime, id, std::move(session));
  (void)co_await std::move(ending);
  co_return std::unexpected(std::string(kClosing));
}

asio::awaitable<TextResult<>> path_search::update_session(std::shared_ptr<ProfileRuntime> runtime,
                                                          std::string session_id, std::string query) {
  // The pointer is copied under the lock and used after it, so the request does not block the
  // registry and the engine object stays alive if the session is ended meanwhile. A session that
  // is still starting has no engine yet and is answered like an ended one.
  std::shared_ptr<codex::CodexEngine> engine;
  {
    ServiceSlots& slots = runtime->slots();
    std::lock_guard lock(slots.path_search_mutex);
    auto found = slots.path_search_sessions.find(session_id);
    if (found != slots.path_search_sessions.end()) engine = found->second.engine;
  }
  if (!engine) co_return std::unexpected(std::string(kEnded));
  json params = path_search_session_params(session_id);
  params["query"] = std::move(query);
  std::string operation = "update";
  auto updated = co_await codex::file_search::session_request(*engine, std::move(operation), std::move(params));
  if (!updated) co_return std::unexpected(updated.error().display());
  co_return TextResult<>{};
}

// ---------------------------------------------------------------------------

asio::awaitable<TextResult<>> search_cleanup::cleanup(std::shared_ptr<ProfileRuntime> runtime, std::string session_id) {
  // An unknown id counts as success, so stopping a session twice is harmless to the caller.
  auto session = path_search_take(runtime->slots(), session_id);
  if (!session) co_return TextResult<>{};
  auto ending = path_search_end(std::move(runtime), std::move(session_id), std::move(*session));
  co_return co_await std::move(ending);
}

// Tries at least once, then again every 25 ms for about two seconds, which makes at most some 80
// tries. It sleeps on the calling thread, which is why its callers run it through runtime_workers.
TextResult<> search_cleanup::remove_folder(core::CacheLease& folder) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto removed = core::project_cleanup::recycle_entry(folder);
    if (removed) {
      // The lease is released only once the folder is gone; after a failure it stays with its
      // owner.
      folder.release();
      return {};
    }
    if (Clock::now() >= until) return std::unexpected(std::string(kCleanupFailed) + removed.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace kestrova::runtime
