#include "studio/studio_watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <system_error>
#include <utility>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/whole_files.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "kestrova/runtime/projects/project_build.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "kestrova/runtime/services/terminals.hpp"
#include "shell/events.hpp"
#include "shell/startup.hpp"
#include "studio/studio_retry.hpp"
#include "studio/studio_update.hpp"

namespace kestrova::desktop::studio {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using runtime::ActivationOutcome;

namespace {

constexpr std::string_view kWatchActiveFile = "active.json";
constexpr std::string_view kWatchLibraryFile = "library.sqlite";

bool watch_is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

// A failure goes to the end of its log: a line feed, the text, a line feed.
// A log that cannot be written loses the line; the status keeps the text.
void watch_append_failure(const fs::path& log, std::string_view text) {
  (void)platform::append_file(log, "\n" + std::string(text) + "\n");
}

fs::path watch_new_log(const fs::path& logs, std::string_view kind) {
  std::error_code error;
  fs::create_directories(logs, error);
  return logs / (std::string(kind) + "-" + base::new_uuid_v4() + ".log");
}

// What the watch keeps for its whole life. Blocking jobs hold it too, so a
// job that is still running after the watch was cancelled works on memory
// that lives until the job ends.
struct WatchState : std::enable_shared_from_this<WatchState> {
  WatchState(window::AppHandle& app, base::WorkerPool& workers, std::shared_ptr<Studio> studio,
             StudioWatchContext context, std::shared_ptr<PageTable> pages, WatchSettings settings)
      : app(app),
        workers(workers),
        studio(std::move(studio)),
        context(std::move(context)),
        pages(std::move(pages)),
        settings(settings) {}

  window::AppHandle& app;
  base::WorkerPool& workers;
  std::shared_ptr<Studio> studio;
  StudioWatchContext context;
  std::shared_ptr<PageTable> pages;
  WatchSettings settings;

  std::string last_release;
  std::optional<std::string> last_selection;
  std::string pending_digest;
  std::string last_digest;
  std::optional<fs::file_time_type> library_time;
  std::chrono::steady_clock::time_point next_queue_check;
  // A retry request taken from its file, kept until an official update
  // holds its lease.
  std::optional<std::string> retry;
};

// The coroutines take the state by reference (the loop's frame owns it);
// every blocking job holds a share of its own.
using State = WatchState&;

// The ordered exit shuts the runtime down before it stops the studio: from
// the close request on the watch starts nothing, as each of its steps would
// only meet a runtime going away (and record that as the studio's error).
bool watch_closing(State s) {
  auto startup = s.app.state<shell::Startup>();
  return startup && startup->phase() == shell::StartupPhase::closing;
}

asio::awaitable<void> watch_publish(State s) {
  auto publish_job = [keep = s.shared_from_this()] { studio_runtime::publish_status(keep->app, *keep->studio); };
  co_await s.workers.run_blocking(std::move(publish_job));
}

template <class F>
void watch_change(State s, F&& change) {
  s.studio->status()->change(std::forward<F>(change));
}

// Step 1: a change of the library database's modification time.
void watch_library(WatchState& s) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(s.context.paths.library / kWatchLibraryFile, error);
  std::optional<fs::file_time_type> now;
  if (!error) now = time;
  if (now == s.library_time) return;
  s.library_time = now;
  try {
    shell::events::research_changed(s.app, 0);
  } catch (...) {
  }
}

// A lease refused while an account switch or another exclusive operation (a
// research update, the move of the market data) holds the runtime: the pass
// tries again later, and nothing of it is the studio's error.
bool watch_lease_busy(std::string_view text) {
  return text == runtime::kLeaseSwitching || text == runtime::kLeaseUpdating;
}

// Clears a failure that is only such a refusal (as an earlier pass could
// record it): the studio goes on with the build it has. True when changed.
bool watch_clear_lease_refusal(State s) {
  bool cleared = false;
  watch_change(s, [&](StudioBuildStatus& status) {
    if (status.phase != "error" || !status.error || !watch_lease_busy(*status.error)) return;
    status.phase = "ready";
    status.error.reset();
    status.code_problem = false;
    cleared = true;
  });
  return cleared;
}

// Steps 1 to 3 of a tick; false skips the rest of it. A retry request
// taken is kept in the state.
bool watch_early_steps(WatchState& s) {
  // 1.
  watch_library(s);
  // 2.
  if (!studio_watch::check_selection(s.app, *s.studio, s.context)) return false;
  // 3.
  auto taken = studio_retry::take_retry_request(s.context.paths.research);
  if (!taken) {
    s.studio->status()->change([&](StudioBuildStatus& status) {
      status.phase = "error";
      status.error = std::move(taken.error());
      status.code_problem = false;
    });
    studio_runtime::publish_status(s.app, *s.studio);
    return false;
  }
  if (*taken) s.retry = std::move(*taken);
  return true;
}

// The official update (step 4).
asio::awaitable<void> watch_official_update(State s) {
  // 1.
  if (s.context.development || s.context.active.baseline == s.context.release.id) {
    s.last_release = s.context.release.id;
    s.last_selection = s.context.selected;
    if (s.retry.has_value() && watch_clear_lease_refusal(s)) co_await watch_publish(s);
    s.retry.reset();
    co_return;
  }
  // 2.
  const fs::path log = watch_new_log(s.context.paths.logs, "update");
  watch_change(s, [&](StudioBuildStatus& status) {
    status.phase = "building";
    status.revision = "release:" + s.context.release.id;
    status.error.reset();
    status.log = log.string();
    status.code_problem = false;
  });
  co_await watch_publish(s);
  // 3. A refused lease keeps the update due: the last release and selection
  // are recorded only once the lease is held, so the next tick tries again.
  auto profiles = s.app.state<runtime::RuntimeProfiles>();
  core::TextResult<runtime::ProfileLease> lease =
      profiles ? profiles->lease() : core::TextResult<runtime::ProfileLease>(
                                         std::unexpected(std::string(runtime::kNoActiveRuntime)));
  if (!lease) {
    if (!watch_lease_busy(lease.error())) {
      watch_change(s, [&](StudioBuildStatus& status) { status.error = std::move(lease.error()); });
    }
    co_return;
  }
  s.last_release = s.context.release.id;
  s.last_selection = s.context.selected;
  std::optional<std::string> retry = std::exchange(s.retry, std::nullopt);
  // 4.
  StudioWatchContext copy = s.context;
  std::shared_ptr<runtime::ProfileRuntime> leased = lease->shared_runtime();
  auto checked = co_await studio_update::check_update_candidate(s.workers, std::move(copy), std::move(leased),
                                                                std::move(retry), log);
  // 5.
  if (!checked) {
    watch_append_failure(log, checked.error());
    studio_watch::publish_bundle(s.context, *s.studio->status(), *s.pages, std::unexpected(checked.error()));
  } else {
    watch_change(s, [](StudioBuildStatus& status) { status.phase = "waiting"; });
  }
  // 6.
  co_await watch_publish(s);
}

// The queue activation (step 5): an error text, or none.
asio::awaitable<std::optional<std::string>> watch_queue_activation(State s) {
  // 1.
  auto profiles = s.app.state<runtime::RuntimeProfiles>();
  if (!profiles) co_return std::string(runtime::kNoActiveRuntime);
  auto lease = profiles->lease();
  // An account switch (the exit's too) stops the studio once it has let go
  // of the runtime: as in step 4, a switch under way ends this without change,
  // and so does an exclusive operation (a market-data move) that holds it.
  if (!lease && watch_lease_busy(lease.error())) co_return std::nullopt;
  if (!lease) co_return std::move(lease.error());
  // 2. The lease serves the queue read only.
  const std::shared_ptr<runtime::ProfileRuntime> kept = lease->shared_runtime();
  auto held = std::make_shared<std::optional<runtime::ProfileLease>>(std::move(*lease));
  auto read_job = [held, kept] {
    auto found = runtime::research_queue::next_waiting(*kept);
    held->reset();
    return found;
  };
  auto next = co_await s.workers.run_blocking(std::move(read_job));
  held.reset();
  if (!next) co_return std::move(next.error());
  if (!*next) co_return std::nullopt;
  // 3.
  const std::string label = studio_update::candidate_label((*next)->candidate);
  const std::string candidate_log = (*next)->candidate.log.string();
  watch_change(s, [&](StudioBuildStatus& status) {
    status.phase = "waiting";
    status.revision = label;
    status.error.reset();
    status.log = candidate_log;
    status.code_problem = false;
  });
  co_await watch_publish(s);
  // 4.
  auto guard = co_await runtime::ProfilesAsync::begin_update(profiles);
  if (!guard) co_return std::move(guard.error());
  if (!*guard) co_return std::nullopt;
  // 5.
  if (&(*guard)->runtime() != kept.get()) co_return std::nullopt;
  // 6.
  auto busy = co_await runtime::terminals::any_busy(kept->terminals());
  if (!busy) co_return std::move(busy.error());
  if (*busy) co_return std::nullopt;
  // 7.
  watch_change(s, [](StudioBuildStatus& status) { status.phase = "building"; });
  co_await watch_publish(s);
  // 8.
  std::shared_ptr<StatusCell> cell = s.studio->status();
  auto outcome = co_await studio_activation::activate_queued(s.workers, std::move(**guard), std::move(cell),
                                                             s.settings.hooks.activation_job);
  // 9.
  if (!outcome) co_return std::move(outcome.error());
  const ActivationOutcome last = outcome->value_or(ActivationOutcome{ActivationOutcome::Kind::ready, {}});
  watch_change(s, [&](StudioBuildStatus& status) {
    switch (last.kind) {
      case ActivationOutcome::Kind::waiting:
        status.phase = "waiting";
        break;
      case ActivationOutcome::Kind::ready:
        status.phase = "ready";
        break;
      case ActivationOutcome::Kind::failed:
        status.phase = "error";
        status.error = last.text;
        break;
    }
  });
  co_await watch_publish(s);
  co_return std::nullopt;
}

// The development build of `digest` (step 7).
struct WatchBuilt {
  std::string name;
  std::shared_ptr<const PageBundle> bundle;
};

asio::awaitable<void> watch_development_build(State s, std::string digest) {
  // 1.
  s.last_digest = digest;
  // 2.
  const fs::path log = watch_new_log(s.context.paths.logs, "build");
  watch_change(s, [&](StudioBuildStatus& status) {
    status.phase = "building";
    status.revision = digest;
    status.error.reset();
    status.log = log.string();
    status.code_problem = false;
  });
  co_await watch_publish(s);
  // 3.
  runtime::research_build::BuildHost host;
  host.workers = &s.workers;
  runtime::project_build::FrontendBuild build{s.context.source, s.context.paths.cache, log,
                                             s.studio->node_program(), false};
  auto built = co_await runtime::project_build::build_research_frontend(std::move(host), std::move(build));
  bool code_problem = false;
  core::TextResult<std::shared_ptr<const PageBundle>> outcome = std::unexpected(std::string());
  if (!built) {
    code_problem = built.error().kind == runtime::ResearchBuildError::Kind::StepFailed;
    outcome = std::unexpected(built.error().display());
  } else {
    // 4.
    auto settle_job = [keep = s.shared_from_this(), folder = *built, digest]() -> core::TextResult<std::shared_ptr<const PageBundle>> {
          namespace project_files = core::project_files;
          if (keep->settings.hooks.frontend_built) keep->settings.hooks.frontend_built();
          if (auto written = studio_activation::write_build_manifest(folder); !written) {
            return std::unexpected(std::move(written.error()));
          }
          auto again = project_files::snapshot_directory_all(keep->context.source);
          if (!again) return std::unexpected(std::move(again.error()));
          if (project_files::file_map_digest(*again) != digest) {
            return std::unexpected(std::string(kSourceChangedDuringBuild));
          }
          auto bundle = studio_server::load_page_bundle(folder);
          if (!bundle) return bundle;
          const std::string name = folder.filename().string();
          if (name.empty()) return std::unexpected(std::string(kBuildIdentityInvalid));
          auto recorded = project_files::snapshot_directory_all(keep->context.source);
          if (!recorded) return std::unexpected(std::move(recorded.error()));
          if (auto written = core::write_json_atomically(folder / "source.json", *recorded); !written) {
            return std::unexpected(std::move(written.error()));
          }
          if (auto activated = studio_activation::activate_build(keep->context, name, digest); !activated) {
            return std::unexpected(std::move(activated.error()));
          }
          return bundle;
        };
    outcome = co_await s.workers.run_blocking(std::move(settle_job));
  }
  // 5-6.
  if (!outcome) watch_append_failure(log, outcome.error());
  studio_watch::publish_bundle(s.context, *s.studio->status(), *s.pages, std::move(outcome));
  watch_change(s, [&](StudioBuildStatus& status) { status.code_problem = code_problem; });
  // 7. Publishing writes state/status.json.
  co_await watch_publish(s);
}

asio::awaitable<void> watch_tick(State s) {
  // 1-3.
  auto early_job = [keep = s.shared_from_this()] { return watch_early_steps(*keep); };
  const bool go_on = co_await s.workers.run_blocking(std::move(early_job));
  if (!go_on) co_return;
  // 4.
  if (s.context.release.id != s.last_release || s.context.selected != s.last_selection || s.retry) {
    co_await watch_official_update(s);
  }
  // 5.
  if (std::chrono::steady_clock::now() >= s.next_queue_check) {
    auto failed = co_await watch_queue_activation(s);
    if (failed) {
      watch_change(s, [&](StudioBuildStatus& status) {
        status.phase = "error";
        status.error = std::move(*failed);
      });
      co_await watch_publish(s);
    } else if (watch_clear_lease_refusal(s)) {
      co_await watch_publish(s);
    }
    s.next_queue_check = std::chrono::steady_clock::now() + s.settings.queue_interval;
  }
  // 6.
  auto follow_job = [keep = s.shared_from_this()] { studio_watch::follow_active_build(keep->app, *keep->studio, keep->context, *keep->pages); };
  co_await s.workers.run_blocking(std::move(follow_job));
  // 7.
  if (!s.context.development) co_return;
  auto digest_job = [keep = s.shared_from_this()] {
    auto taken = studio_watch::source_digest(keep->app, *keep->studio, keep->context.source);
    if (taken && keep->settings.hooks.digest_taken) keep->settings.hooks.digest_taken(*taken);
    return taken;
  };
  auto digest = co_await s.workers.run_blocking(std::move(digest_job));
  if (!digest) co_return;
  if (*digest == s.context.active.source && studio_watch::is_recoverable_error(*s.studio->status())) {
    watch_change(s, [](StudioBuildStatus& status) {
      status.phase = "ready";
      status.error.reset();
      status.code_problem = false;
    });
    co_await watch_publish(s);
  }
  if (*digest == s.last_digest) co_return;
  if (*digest == s.pending_digest) {
    co_await watch_development_build(s, *digest);
  } else {
    s.pending_digest = *digest;
  }
}

// Until the close request: the phase "closing", or an application whose
// start-up state is gone.
asio::awaitable<void> watch_until_closing(base::ObservableReader<shell::StartupPhase> phase) {
  (void)co_await phase.wait_until([](const shell::StartupPhase& p) { return p == shell::StartupPhase::closing; });
}

// A tick that the close request cuts short. The ordered exit shuts the
// runtime down before it stops the studio, and waits for the runtime's
// leases to go: an official update that went on meanwhile would start its
// build and check tools for nothing and keep the exit waiting for its lease.
// The tick unwinds at once instead: a build or check step ends its children,
// the lease goes, and a merge on a worker starts no further step (work
// handed to a worker finishes there; an activation job already running
// gives its update guard back by itself when it ends).
asio::awaitable<void> watch_tick_until_closing(State s) {
  auto startup = s.app.state<shell::Startup>();
  if (!startup) {
    co_await watch_tick(s);
    co_return;
  }
  auto tick = watch_tick(s);
  auto closing = watch_until_closing(startup->subscribe_phase());
  (void)co_await base::run_until(std::move(tick), std::move(closing));
}

asio::awaitable<void> watch_loop(std::shared_ptr<WatchState> owner) {
  WatchState& s = *owner;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    try {
      if (!watch_closing(s)) co_await watch_tick_until_closing(s);
    } catch (const boost::system::system_error& error) {
      // The stop: every wait fails with operation_aborted from then on.
      if (error.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
      // A step that threw (a worker pool that dropped its job) ends only
      // its tick; the loop never stops on a failure.
    }
    due += s.settings.tick;
    const auto now = std::chrono::steady_clock::now();
    if (due < now) due = now;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

struct StudioWatchHandle::Impl {
  std::optional<base::TaskHandle<void>> task;
  std::atomic<bool> fired{false};

  void fire() {
    if (!fired.exchange(true) && task) task->abort();
  }
  ~Impl() { fire(); }
};

StudioWatchHandle::StudioWatchHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
StudioWatchHandle::StudioWatchHandle(StudioWatchHandle&&) noexcept = default;
StudioWatchHandle& StudioWatchHandle::operator=(StudioWatchHandle&&) noexcept = default;
StudioWatchHandle::~StudioWatchHandle() = default;

asio::awaitable<void> StudioWatchHandle::stop() {
  if (!impl_ || !impl_->task) co_return;
  impl_->fire();
  (void)co_await impl_->task->join();
}

namespace studio_watch {

StudioWatchHandle watch_studio(const asio::any_io_executor& executor, base::WorkerPool& workers,
                               window::AppHandle& app, std::shared_ptr<Studio> studio, StudioWatchContext context,
                               std::shared_ptr<PageTable> pages, WatchSettings settings) {
  auto state = std::make_shared<WatchState>(app, workers, std::move(studio), std::move(context), std::move(pages),
                                            settings);
  state->last_release = state->context.active.baseline;
  state->last_selection = state->context.selected;
  state->last_digest = state->context.active.source;
  state->next_queue_check = std::chrono::steady_clock::now();
  auto impl = std::make_shared<StudioWatchHandle::Impl>();
  impl->task.emplace(base::spawn_task(executor, watch_loop(std::move(state))));
  return StudioWatchHandle(std::move(impl));
}

bool check_selection(window::AppHandle& app, Studio& studio, StudioWatchContext& context) {
  // 1.
  auto refreshed = studio_activation::refresh_selected_release(context);
  // 3.
  if (!refreshed) {
    studio.status()->change([&](StudioBuildStatus& status) {
      status.error = std::move(refreshed.error());
      status.phase = "error";
      status.code_problem = false;
      status.revision = std::string(kSelectionRevision);
    });
    studio_runtime::publish_status(app, studio);
    return false;
  }
  // 2.
  if (studio.status()->read().revision != kSelectionRevision) return true;
  studio.status()->change([&](StudioBuildStatus& status) {
    status.phase = "ready";
    status.code_problem = false;
    status.error.reset();
    status.revision = context.active.source;
  });
  studio_runtime::publish_status(app, studio);
  return true;
}

void follow_active_build(window::AppHandle& app, Studio& studio, StudioWatchContext& context, PageTable& pages) {
  // 1.
  auto text = core::project_files::read_source_file(core::storage_paths::state_dir(context.paths), kWatchActiveFile);
  if (!text) return;
  auto active = core::read_json_text<core::Active>(*text);
  if (!active) return;
  // 2.
  if (active->build == context.active.build && active->source == context.active.source &&
      active->baseline == context.active.baseline) {
    return;
  }
  // 3.
  context.active = std::move(*active);
  // 4. A build name is one path component.
  core::TextResult<std::shared_ptr<const PageBundle>> bundle =
      std::unexpected(std::string(core::project_files::kInvalidPathMessage));
  const std::string& build = context.active.build;
  if (build.find('/') == std::string::npos && core::project_files::is_safe_relative_path(build)) {
    bundle = studio_server::load_page_bundle(core::storage_paths::builds_dir(context.paths) / build);
  }
  // 5.
  publish_bundle(context, *studio.status(), pages, std::move(bundle));
  studio_runtime::publish_status(app, studio);
}

void publish_bundle(const StudioWatchContext& context, StatusCell& status, PageTable& pages,
                    core::TextResult<std::shared_ptr<const PageBundle>> outcome) {
  if (!outcome) {
    status.change([&](StudioBuildStatus& value) {
      value.phase = "error";
      value.code_problem = false;
      value.error = std::move(outcome.error());
    });
    return;
  }
  pages.insert(context.active.build, std::move(*outcome));
  status.change([&](StudioBuildStatus& value) {
    value.build = context.active.build;
    value.phase = "ready";
    value.code_problem = false;
    value.error.reset();
  });
}

std::optional<std::string> source_digest(window::AppHandle& app, Studio& studio, const fs::path& source) {
  // 1.
  auto files = core::project_files::snapshot_directory_all(source);
  // 2.
  if (!files) {
    studio.status()->change([&](StudioBuildStatus& status) {
      status.phase = "error";
      status.code_problem = false;
      status.revision = std::string(kSourceUnavailableRevision);
      status.error = std::move(files.error());
    });
    studio_runtime::publish_status(app, studio);
    return std::nullopt;
  }
  // 3.
  return core::project_files::file_map_digest(*files);
}

bool is_recoverable_error(const StatusCell& status) {
  const StudioBuildStatus copy = status.read();
  return copy.phase == "error" && (copy.revision == kSourceUnavailableRevision || watch_is_hex_digest(copy.revision));
}

}  // namespace studio_watch

namespace studio_activation {

asio::awaitable<core::TextResult<std::optional<ActivationOutcome>>> activate_queued(
    base::WorkerPool& workers, runtime::ProfileUpdateGuard guard, std::shared_ptr<StatusCell> status,
    std::function<void()> before_process) {
  auto processed = std::make_shared<std::atomic<bool>>(false);
  // Runs on the worker under the guard, which run_pass releases when this
  // ends.
  auto pass = [status, processed, before_process = std::move(before_process)](runtime::ProfileRuntime& runtime,
                                  runtime::QueuedResearchActivation) -> core::TextResult<ActivationOutcome> {
    struct Offline {
      std::atomic<bool>& flag;
      ~Offline() { flag = false; }
    } offline{runtime.studio_activation()};
    offline.flag = true;
    ActivationOutcome last{ActivationOutcome::Kind::ready, {}};
    for (;;) {
      auto next = runtime::research_queue::next_waiting(runtime);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) return last;
      const std::string label = studio_update::candidate_label((*next)->candidate);
      status->change([&](StudioBuildStatus& value) { value.revision = label; });
      if (before_process) before_process();
      auto outcome = runtime::research_queue::process(runtime, std::move(**next));
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      *processed = true;
      last = *outcome;
      if (last.kind != ActivationOutcome::Kind::ready) return last;
    }
  };
  runtime::QueuedResearchActivation unused;
  auto outcome =
      co_await runtime::research_queue::run_pass(workers, std::move(guard), std::move(unused), std::move(pass));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!*processed) co_return std::optional<ActivationOutcome>();
  co_return std::optional<ActivationOutcome>(*outcome);
}

std::optional<std::string> outcome_text(const std::optional<ActivationOutcome>& outcome) {
  if (!outcome) return std::nullopt;
  switch (outcome->kind) {
    case ActivationOutcome::Kind::ready:
      return std::nullopt;
    case ActivationOutcome::Kind::waiting:
      return std::string(kActivationWaits);
    case ActivationOutcome::Kind::failed:
      return outcome->text;
  }
  return std::nullopt;
}

}  // namespace studio_activation

}  // namespace kestrova::desktop::studio
