/*
 * Drives the research studio from start to stop and publishes what the front end sees of it. A
 * restart stops what runs, then either shows the waiting guest record or runs a start, which
 * activates queued candidates, loads the active page, brings up server and watch and fills the
 * running slot. Three pieces of shared state tie this together: the generation counter, the status
 * record and the running slot. A stop advances the generation before it waits for anything, and a
 * start compares its own number before it touches the record or the slot, so an overtaken start
 * leaves both alone. Slow work goes to the worker pool, and the coroutines wait for it.
 */
#include "studio/studio_runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/whole_files.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "kestrova/runtime/research/research_activation.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/events.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_server.hpp"
#include "studio/studio_watch.hpp"

namespace kestrova::desktop::studio {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The header only forward-declares AsyncMutex, so the constructor and the destructor are defined
// here, where the type is complete and the unique_ptr members can create and delete it.
Studio::Studio()
    : update_lock_(std::make_unique<base::AsyncMutex>()), running_lock_(std::make_unique<base::AsyncMutex>()) {}

Studio::~Studio() = default;

std::shared_ptr<Studio> Studio::create(const fs::path& program_folder,
                                       const std::function<std::optional<std::string>(std::string_view)>& variable) {
  auto set = [&](std::string_view name) -> std::optional<fs::path> {
    // An empty std::function would throw when called, so a missing lookup is treated as if no
    // variable were set.
    auto value = variable ? variable(name) : std::nullopt;
    // A variable that is set but empty counts as unset: with KESTROVA_RESEARCH_RELEASE="" the
    // release folder is still "research-release" in the program folder.
    if (!value || value->empty()) return std::nullopt;
    return fs::path(*value);
  };
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<Studio> studio(new Studio());
  // 1.
  studio->release_folder_ = set("KESTROVA_RESEARCH_RELEASE").value_or(program_folder / "research-release");
  // 2.
  if (auto node = set("KESTROVA_NODE_BIN")) {
    studio->node_program_ = std::move(node);
  } else {
    const fs::path bundled = program_folder / "runtime" / "node" / "bin" / "node";
    std::error_code error;
    // The error_code overload keeps an unreadable folder from throwing at start-up; node_program_
    // then stays empty, as it does when the file is missing.
    if (fs::is_regular_file(bundled, error)) studio->node_program_ = bundled;
  }
  return studio;
}

void Studio::set_runtime(std::weak_ptr<runtime::ProfileRuntime> runtime) {
  std::lock_guard lock(runtime_mutex_);
  // Only a weak reference is kept, so the studio does not prolong the life of a runtime.
  runtime_ = std::move(runtime);
}

std::shared_ptr<runtime::ProfileRuntime> Studio::runtime() const {
  std::lock_guard lock(runtime_mutex_);
  // Null once the runtime is gone or when none was set, so callers test it. The pointer they get
  // keeps the runtime alive while they use it.
  return runtime_.lock();
}

namespace studio_runtime {

StudioBuildStatus status(const Studio& studio) { return studio.status()->read(); }

// Both paths are resolved on disk and then compared component by component. A plain text prefix
// would let "/a/logs-old/x.log" pass for the location "/a/logs"; here "logs" and "logs-old" differ
// and the log is refused.
core::TextResult<fs::path> owned_log(const fs::path& logs, const fs::path& log) {
  std::error_code error;
  const fs::path root = fs::canonical(logs, error);
  if (error) return std::unexpected(std::string(kLogForeign));
  const fs::path file = fs::canonical(log, error);
  // canonical fails for a path that does not exist, so a log that has been deleted is answered
  // with the same text as one from elsewhere.
  if (error || !fs::is_regular_file(file, error) || error) return std::unexpected(std::string(kLogForeign));
  auto inside = file.begin();
  for (const fs::path& part : root) {
    if (inside == file.end() || *inside != part) return std::unexpected(std::string(kLogForeign));
    ++inside;
  }
  // The loop used up both paths together, so they are equal; a log must lie strictly below the
  // location.
  if (inside == file.end()) return std::unexpected(std::string(kLogForeign));
  return file;
}

// The lease is held to the end of the function because the runtime reference comes from it. The
// checks then run from cheap to costly: the log is opened only for an error that lies in the
// research code of this same profile.
core::TextResult<> page_failure_action(window::AppHandle& app, const StudioBuildStatus& copy) {
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles) return std::unexpected(std::string(runtime::kNoActiveRuntime));
  auto lease = profiles->lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  runtime::ProfileRuntime& runtime = lease->runtime();
  if (copy.mode == "guest") return {};
  const core::ResearchPaths paths = runtime::studio_paths::research_layout(runtime);
  // The comparison is by text after normalising, so "/p/./library" equals "/p/library" without
  // touching the disk. It keeps a record left from another account from opening or resolving a
  // failure in the profile that is active now.
  if (fs::path(copy.results).lexically_normal() != paths.library.lexically_normal()) return {};
  if (copy.phase == "ready") return runtime::studio_repair::dismiss_failure(runtime);
  // An error outside the research code, such as a start that had to wait for a conversation,
  // neither opens a failure nor resolves an open one.
  if (copy.phase != "error" || !copy.code_problem) return {};
  std::string diagnostic = copy.error.value_or("");
  // The log only adds detail. When it is foreign or cannot be read, the failure is still opened
  // with the error text alone.
  if (copy.log) {
    if (auto log = owned_log(paths.logs, *copy.log)) {
      auto in = platform::File::open_read(*log);
      if (!in) return runtime::studio_repair::open_failure(runtime, copy.revision, copy.build, diagnostic);
      if (auto head = platform::read_from(*in, kLogExcerptBytes)) {
        diagnostic += "\n";
        // The excerpt is cut at a byte count and may end inside a multi-byte character, so it is
        // decoded with the lossy conversion.
        diagnostic += base::lossy_utf8(*head);
      }
    }
  }
  return runtime::studio_repair::open_failure(runtime, copy.revision, copy.build, diagnostic);
}

// The order matters: the copy is taken under the publish lock, so a publish that gets the lock
// later also carries a later record, and file and event come from the same copy. The page
// failure's result is dropped, as it must not hold back the file or the event.
void publish_status(window::AppHandle& app, Studio& studio) {
  // Without this, two publishes could land the older copy last and leave
  // the file behind the record.
  std::lock_guard publishing(studio.publish_mutex());
  // 1.
  StudioBuildStatus copy = studio.status()->read();
  // 2.
  (void)page_failure_action(app, copy);
  // Diagnostics leave without the runtime's secrets.
  if (copy.error) {
    // Only the copy is changed; the record in the StatusCell keeps the error as it was set.
    if (auto runtime = studio.runtime()) copy.error = runtime::models::redact_secrets(*runtime, *copy.error);
  }
  // 3.
  const fs::path results(copy.results);
  // Results of "/p/library" lead to "/p/research/state/status.json". An emptied record has empty
  // results and thus no parent folder, so it writes no file, but the event below is still emitted.
  if (results.has_parent_path()) {
    const fs::path target = results.parent_path() / "research" / "state" / "status.json";
    (void)core::write_json_atomically(target, copy);
  }
  // 4.
  shell::events::studio_changed(app, base::json::to_written_value(copy));
}

std::optional<fs::path> studio_source_override(const runtime::ProfileConfig& config) {
  return config.research_source_path;
}

// Tries the active build first and falls back to the previous one. The context may therefore name
// a different active build afterwards, and callers read context.active.build only after this
// returns.
core::TextResult<std::shared_ptr<const PageBundle>> load_active_page(StudioWatchContext& context) {
  const fs::path builds = core::storage_paths::builds_dir(context.paths);
  // A build name is one path component.
  auto folder = [&](const std::string& build) -> core::TextResult<fs::path> {
    // The slash is tested on its own because a relative path such as "a/b" would name a nested
    // folder instead of a build directly under "builds".
    if (build.find('/') != std::string::npos || !core::project_files::is_safe_relative_path(build)) {
      return std::unexpected(std::string(core::project_files::kInvalidPathMessage));
    }
    return builds / build;
  };
  auto load = [&](const std::string& build) -> core::TextResult<std::shared_ptr<const PageBundle>> {
    auto path = folder(build);
    if (!path) return std::unexpected(std::move(path.error()));
    return studio_server::load_page_bundle(*path);
  };
  // 1.
  auto active = load(context.active.build);
  if (active) return active;
  // 2.
  if (!context.active.previous || context.active.previous->empty()) return active;
  // 3.
  const std::string previous = *context.active.previous;
  // The previous build is loaded before it is activated, so the active record changes only when
  // there are pages to serve. The name was copied first because activate_build works on the same
  // context that holds it.
  auto fallback = load(previous);
  if (!fallback) return fallback;
  // 4.
  if (auto activated = studio_activation::activate_build(context, previous, ""); !activated) {
    // When the activation fails, the loaded bundle is dropped and the error answered: serving it
    // would show a build that the active record does not name.
    return std::unexpected(std::move(activated.error()));
  }
  return fallback;
}

namespace {

// The runtime's activation mark, set while the start-up activation runs
// (the candidate checks and the research environment read it), cleared on
// every way out.
class StartActivationMark {
 public:
  // Holds the runtime by reference, so the runtime must outlive the mark.
  explicit StartActivationMark(runtime::ProfileRuntime& runtime) : runtime_(runtime) {
    runtime_.studio_activation() = true;
  }
  ~StartActivationMark() { runtime_.studio_activation() = false; }
  // A copy would clear the mark in its own destructor while the activation still runs.
  StartActivationMark(const StartActivationMark&) = delete;
  StartActivationMark& operator=(const StartActivationMark&) = delete;

 private:
  runtime::ProfileRuntime& runtime_;
};

// The exclusive research-update guard of the runtime, or the activation
// error that stands for its refusal.
asio::awaitable<std::expected<runtime::ProfileUpdateGuard, std::string>> start_update_guard(
    const std::shared_ptr<runtime::RuntimeProfiles>& profiles, const runtime::ProfileRuntime& runtime) {
  auto begun = co_await runtime::ProfilesAsync::begin_update(profiles);
  // A failure to ask for the guard passes on its own text; an empty answer or a guard of another
  // runtime object, told apart by address, becomes kStartActivationWaits below.
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  // A guard of another runtime (a switch came between) is no guard for this one.
  if (!*begun || &(*begun)->runtime() != &runtime) co_return std::unexpected(std::string(kStartActivationWaits));
  co_return std::move(**begun);
}

// Activates the queued candidates with the guard (which the activation
// releases when it ends), then reads the active record again. The first
// failure's text, or none.
asio::awaitable<std::optional<std::string>> start_activate_queue(base::WorkerPool& workers,
                                                                 runtime::ProfileUpdateGuard guard, Studio& studio,
                                                                 StudioWatchContext& context) {
  // An empty queue needs no activation job (the guard goes here).
  auto waiting = co_await workers.run_blocking([&guard] { return runtime::research_queue::next_waiting(guard.runtime()); });
  if (!waiting) co_return std::move(waiting.error());
  // The peek above borrowed the guard by reference, which is sound because that job was awaited;
  // from the call below on, the guard belongs to the activation and must not be used here.
  if (*waiting) {
    auto queued = co_await studio_activation::activate_queued(workers, std::move(guard), studio.status());
    if (!queued) co_return std::move(queued.error());
    // A job that ran to its end can still report an unsuccessful outcome. Both kinds of failure
    // leave before the reload below, which is why start reloads the active record once more
    // itself.
    if (auto text = studio_activation::outcome_text(*queued)) co_return text;
  }
  auto reloaded = co_await workers.run_blocking([&context] { return studio_activation::reload_active(context); });
  if (!reloaded) co_return std::move(reloaded.error());
  co_return std::nullopt;
}

// The start-up activation: the queued candidates, under the exclusive update
// guard and with the runtime's activation mark set. Answers the activation
// error, or none. A due official update is not prepared here: the watch's
// first tick, which comes as soon as the start is done, prepares it under a
// lease as it does after any new selection, so that whoever waits for the
// start (a sign-in, the start-up, a given-up installation) does not wait for
// its merge, build and checks, and the studio shows it building meanwhile.
asio::awaitable<std::optional<std::string>> start_activation(window::AppHandle& app, Studio& studio,
                                                             const std::shared_ptr<runtime::ProfileRuntime>& runtime,
                                                             StudioWatchContext& context, base::WorkerPool& workers) {
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles) throw std::logic_error("RuntimeProfiles is not registered");
  // 1.
  auto first = co_await start_update_guard(profiles, *runtime);
  // Leaving here, before the mark is made, means that a refused start never sets or clears the
  // runtime's mark.
  if (!first) co_return std::move(first.error());
  // 2.
  StartActivationMark mark(*runtime);
  // 3.
  co_return co_await start_activate_queue(workers, std::move(*first), studio, context);
  // The mark is cleared and the guard is gone on every way out.
}

// The record a start shows.
StudioBuildStatus start_status(const StudioWatchContext& context, const std::string& url,
                               const std::optional<std::string>& activation_error,
                               const std::optional<runtime::studio_repair::PageFailure>& failure,
                               const StudioBuildStatus& before) {
  // Begins from an empty record, so whatever is not assigned below, or taken over from `before`,
  // is reset.
  StudioBuildStatus status;
  status.mode = context.development ? "source" : "account";
  status.source = base::lossy_utf8(context.source.string());
  status.results = base::lossy_utf8(context.paths.library.string());
  status.build = context.active.build;
  status.url = url;
  status.phase = activation_error || failure ? "error" : "ready";
  // An activation error outranks a stored page failure. `before` is read after the activation, and
  // restart has emptied the record earlier, so a revision found there was set since. If it is
  // "release:7", the error is shown against "release:7"; if it is empty, the failure's revision or
  // else the active source stands in.
  if (activation_error && !before.revision.empty()) {
    status.revision = before.revision;
  } else if (failure) {
    status.revision = failure->revision;
  } else {
    status.revision = context.active.source;
  }
  if (activation_error) {
    status.error = activation_error;
  } else if (failure) {
    status.error = failure->diagnostic;
  }
  status.log = before.log;
  // Taken from the stored failure even when the text shown is the activation's, so the flag and
  // the error can come from different sources.
  status.code_problem = failure && failure->code_problem;
  return status;
}

std::shared_ptr<shell::DesktopRuntime> studio_desktop_runtime(window::AppHandle& app) {
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!desktop) throw std::logic_error("DesktopRuntime is not registered");
  return desktop;
}

}  // namespace

asio::awaitable<core::TextResult<Started>> start(std::shared_ptr<Studio> studio, window::AppHandle& app,
                                                 std::shared_ptr<runtime::ProfileRuntime> runtime,
                                                 std::uint64_t generation) {
  using Result = core::TextResult<Started>;
  // This shared pointer stays in the coroutine frame, so the worker pool reference below remains
  // valid across the waits.
  auto desktop = studio_desktop_runtime(app);
  base::WorkerPool& workers = desktop->workers();
  // Set before the first step that can fail, so that restart can redact this runtime's secrets
  // when it publishes the failure.
  studio->set_runtime(runtime);
  // 1.
  auto recovered = co_await workers.run_blocking([&] { return runtime::research_activation::recover(*runtime); });
  if (!recovered) co_return Result(std::unexpected(std::move(recovered.error())));
  // 2.
  const core::ResearchPaths paths = runtime::studio_paths::research_layout(*runtime);
  const std::optional<fs::path> development = studio_source_override(runtime->config());
  // 3. (Creating the bare repository runs git.)
  auto git = co_await workers.run_blocking([&] { return runtime->managed_git(); });
  if (!git) co_return Result(std::unexpected(std::move(git.error())));
  // 4.
  //    (Named closures here: GCC 12 destroys what a temporary closure
  //    captures by value inside a co_await expression twice.)
  const fs::path release = studio->release_folder();
  auto prepare = [&] { return studio_activation::prepare(paths, development, release, *git); };
  // The closure refers to locals of this coroutine; they stay alive because the job is awaited
  // before the frame goes on.
  auto prepared = co_await workers.run_blocking(std::move(prepare));
  if (!prepared) co_return Result(std::unexpected(std::move(prepared.error())));
  StudioWatchContext context = std::move(*prepared);
  // 5.
  const std::optional<std::string> activation_error = co_await start_activation(app, *studio, runtime, context, workers);
  // 6.
  auto reloaded = co_await workers.run_blocking([&] { return studio_activation::reload_active(context); });
  // An activation error does not end the start: the build that is active now is still served and
  // the error goes into the status. Only failures returned like this one leave the studio without
  // a server.
  if (!reloaded) co_return Result(std::unexpected(std::move(reloaded.error())));
  // 7.
  const StudioBuildStatus before = studio->status()->read();
  // 8.
  auto bundle = co_await workers.run_blocking([&] { return load_active_page(context); });
  if (!bundle) co_return Result(std::unexpected(std::move(bundle.error())));
  // 9.
  auto pages = std::make_shared<PageTable>();
  // The name is read after load_active_page, which may have gone back to the previous build; the
  // key has to match the pages stored under it.
  pages->insert(context.active.build, std::move(*bundle));
  // 10.
  auto started = studio_server::start(desktop->executor(), pages);
  if (!started) co_return Result(std::unexpected(std::move(started.error())));
  auto server = std::make_shared<studio_server::StudioServerHandle>(std::move(*started));
  // 11. A resolved failure counts as none. (A failure drops the server,
  //     which then shuts down by itself.)
  auto failure = co_await workers.run_blocking([&] { return runtime::studio_repair::read_page_failure(*runtime); });
  if (!failure) co_return Result(std::unexpected(std::move(failure.error())));
  if (*failure && (*failure)->resolved) failure->reset();
  // 12. Not over the record of whatever came after a later stop.
  bool current = false;
  const StudioBuildStatus composed = start_status(context, server->url(), activation_error, *failure, before);
  studio->status()->change([&](StudioBuildStatus& status) {
    // Comparing inside the record's lock closes the gap to a stop, which advances the generation
    // first and empties the record last. With generation 4 here and a stop making it 5, nothing is
    // written; if the stop comes just after the comparison, its own clearing follows and wins.
    current = studio->generation() == generation;
    if (current) status = composed;
  });
  if (!current) co_return Result(Started::superseded);
  // 13.
  auto written = co_await workers.run_blocking([&] {
    return core::write_json_atomically(paths.research / "state" / "status.json", studio->status()->read());
  });
  if (!written) co_return Result(std::unexpected(std::move(written.error())));
  // 14.
  RunningStudio running;
  running.url = server->url();
  // Copied, not moved: the slot's table must be the one the server and the watch use, because stop
  // empties it through this pointer.
  running.pages = pages;
  running.server = std::move(server);
  running.watch = std::make_shared<StudioWatchHandle>(
      studio_watch::watch_studio(desktop->executor(), workers, app, studio, std::move(context), std::move(pages)));
  // 15. What the slot still holds is dropped outside the lock.
  std::optional<RunningStudio> dropped;
  bool superseded = false;
  {
    auto guard = co_await studio->running_lock().lock();
    // Compared again because a stop may have come during the file write above. A stop advances the
    // generation before it asks for this lock, so either this start sees the change, or it fills
    // the slot first and the waiting stop then empties it.
    superseded = studio->generation() != generation;
    if (superseded) {
      dropped = std::move(running);
    } else {
      // The exchange hands back the slot's former content, so an older server and watch are
      // released below and not while others wait for the lock.
      dropped = std::exchange(studio->running(), std::move(running));
    }
  }
  dropped.reset();
  co_return Result(superseded ? Started::superseded : Started::running);
}

asio::awaitable<void> stop(Studio& studio) {
  // Before the slot's lock: a start that has not filled the slot yet sees it.
  studio.advance_generation();
  // 1.
  auto guard = co_await studio.running_lock().lock();
  // The slot is left empty, so a second stop finds nothing to shut down and merely clears the
  // record again.
  std::optional<RunningStudio> running = std::exchange(studio.running(), std::nullopt);
  // 2-5.
  if (running) {
    // The table is emptied first so that requests arriving during the two waits below find no
    // build. The watch, which shares the table, ends before the server does.
    if (running->pages) running->pages->clear();
    if (running->watch) co_await running->watch->stop();
    if (running->server) co_await running->server->stop();
  }
  // The handles are released while the lock is still held, so a start waiting for the slot goes on
  // only after they are gone.
  running.reset();
  // 6.
  guard.unlock();
  // 7.
  studio.status()->change([](StudioBuildStatus& status) { status = StudioBuildStatus{}; });
}

asio::awaitable<void> restart(std::shared_ptr<Studio> studio, window::AppHandle& app,
                              std::shared_ptr<runtime::ProfileRuntime> runtime, bool guest) {
  auto desktop = studio_desktop_runtime(app);
  // 1.
  co_await stop(*studio);
  // Read after the stop, which advanced it. If that stop made it 7, this restart works under 7,
  // and a later stop that makes it 8 turns the comparisons below false.
  const std::uint64_t generation = studio->generation();
  // 2.
  if (auto views = app.state<Views>()) views->clear();
  // 3.
  if (guest) {
    bool current = false;
    studio->status()->change([&](StudioBuildStatus& status) {
      current = studio->generation() == generation;
      if (!current) return;
      status = StudioBuildStatus{};
      status.mode = "guest";
      status.phase = "waiting";
    });
    // Publishing writes files and takes a blocking mutex, so it runs on a worker. An overtaken
    // restart skips it and leaves the record to whatever came later.
    if (current) co_await desktop->workers().run_blocking([&] { publish_status(app, *studio); });
    co_return;
  }
  // 4.
  auto started = co_await start(studio, app, runtime, generation);
  // Nothing is published here, as the record no longer belongs to this restart.
  if (started && *started == Started::superseded) co_return;
  if (!started) {
    // The profile's results folder stays, so that its own file shows the
    // failure, also when the start failed before it made the state folder.
    const core::ResearchPaths paths = runtime::studio_paths::research_layout(*runtime);
    const std::string results = base::lossy_utf8(paths.library.string());
    co_await desktop->workers().run_blocking([&paths] {
      std::error_code ignored;
      // A failure to make the folder is ignored; at worst the status file is not written, and the
      // event still carries the error.
      fs::create_directories(paths.research / "state", ignored);
    });
    bool current = false;
    studio->status()->change([&](StudioBuildStatus& status) {
      current = studio->generation() == generation;
      if (!current) return;
      // The start may have failed after it had composed its record, with the address of a server
      // that is gone by now, so the whole record is reset before the failure is entered.
      status = StudioBuildStatus{};
      status.results = results;
      // code_problem stays false after the reset, so publishing this error opens no page failure.
      status.phase = "error";
      status.error = started.error();
    });
    if (!current) co_return;
  }
  // Reached by a successful start and by a failed one whose error was just recorded.
  co_await desktop->workers().run_blocking([&] { publish_status(app, *studio); });
}

}  // namespace studio_runtime

}  // namespace kestrova::desktop::studio
