#pragma once

// The studio watch: the background loop of a running studio. Every tick it
// announces a changed library database ("research-changed" with 0), follows
// the official release selection and a queued retry request into an
// official update (merge, build, checks, queue), looks at the activation
// queue every few seconds and activates the oldest waiting candidate while
// the runtime is idle, serves the build "state/active.json" names, and, with
// a development source bound, rebuilds that source once it stayed unchanged
// for one tick. Every status change goes out through
// studio_runtime::publish_status.
//
// The Asio parts stay in studio_watch.cpp: this header declares the loop's
// handle and the steps the loop is made of.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/profiles/research_candidate.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_runtime.hpp"
#include "studio/studio_server.hpp"
#include "window/shell.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime {
class ProfileRuntime;
class ProfileUpdateGuard;
}  // namespace kestrova::runtime

namespace kestrova::desktop::studio {

inline constexpr std::string_view kSelectionRevision = "official-selection";
inline constexpr std::string_view kSourceUnavailableRevision = "source-unavailable";
inline constexpr std::string_view kSourceChangedDuringBuild = "构建期间源码再次改变，等待下一次更新";
inline constexpr std::string_view kBuildIdentityInvalid = "研究构建身份无效";
inline constexpr std::string_view kActivationWaits = "研究工程等待当前执行结束后启用";

// Named points of the loop at which a test acts between two steps or holds
// one; each runs, when set, on the worker thread of its step. The program
// sets none.
struct WatchHooks {
  // A development source's digest was taken; the loop has not compared it
  // with the earlier ones yet.
  std::function<void(const std::string& digest)> digest_taken;
  // A development build's front end is built; the source has not been taken
  // again yet.
  std::function<void()> frontend_built;
  // Inside the activation job, under the update guard, before a candidate
  // is processed.
  std::function<void()> activation_job;
};

// The loop's intervals; tests run them short.
struct WatchSettings {
  WatchSettings(std::chrono::milliseconds tick = std::chrono::milliseconds(1000),
                std::chrono::milliseconds queue_interval = std::chrono::milliseconds(5000), WatchHooks hooks = {})
      : tick(tick), queue_interval(queue_interval), hooks(std::move(hooks)) {}

  std::chrono::milliseconds tick;            // the loop's period; the first tick fires at once
  std::chrono::milliseconds queue_interval;  // between two looks at the activation queue
  WatchHooks hooks;
};

// A running watch. Move-only; dropping the handle fires the stop without
// waiting for the task.
class StudioWatchHandle {
 public:
  StudioWatchHandle(StudioWatchHandle&&) noexcept;
  StudioWatchHandle& operator=(StudioWatchHandle&&) noexcept;
  ~StudioWatchHandle();

  // Fires the watch's one-shot stop signal (a later call does not fire it
  // again) and completes when the watch task has ended. A step in progress
  // ends at its suspension point; an activation job already on a worker
  // finishes by itself and then releases the update guard.
  base::Awaitable<void> stop();

  struct Impl;
  explicit StudioWatchHandle(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

namespace studio_watch {

// Starts the watch task on `executor` with the context of the studio's start,
// which the task owns from now on. `app` holds the RuntimeProfiles and
// receives the events; `workers` runs the blocking steps; `pages` is the
// page table of the studio's server; the studio gives the status record and
// its Node program.
StudioWatchHandle watch_studio(const boost::asio::any_io_executor& executor, base::WorkerPool& workers,
                               window::AppHandle& app, std::shared_ptr<Studio> studio, StudioWatchContext context,
                               std::shared_ptr<PageTable> pages, WatchSettings settings = {});

// The selection step: takes a changed selection into the context. A failure
// is published as "error" with revision kSelectionRevision and answers
// false; a success after such a failure turns the status "ready" with the
// active source as revision. Blocking.
bool check_selection(window::AppHandle& app, Studio& studio, StudioWatchContext& context);

// Serves the build "state/active.json" names when its build, source or
// baseline differ from the context's record; an unreadable file changes
// nothing. Blocking.
void follow_active_build(window::AppHandle& app, Studio& studio, StudioWatchContext& context, PageTable& pages);

// A loaded bundle goes into the page table under the context's active build
// and turns the status "ready" with that build; a failure turns it "error"
// and leaves the table. Not published here.
void publish_bundle(const StudioWatchContext& context, StatusCell& status, PageTable& pages,
                    core::TextResult<std::shared_ptr<const PageBundle>> outcome);

// The digest of the development source's file map, or none after the
// failure was published with revision kSourceUnavailableRevision. Blocking.
std::optional<std::string> source_digest(window::AppHandle& app, Studio& studio, const std::filesystem::path& source);

// Whether the status is a development source failure that a source back at
// the active build mends: "error" with revision kSourceUnavailableRevision
// or a 64-digit hexadecimal digest.
bool is_recoverable_error(const StatusCell& status);

}  // namespace studio_watch

namespace studio_activation {

// Activates the waiting candidates of the guard's runtime, oldest first, one
// after another while each is activated: the status revision becomes each
// candidate's label (not published here) and research_queue::process runs on
// `workers`. The guard moves into that job and is released when the job
// ends, also when the awaiting task is cancelled meanwhile. Answers none when
// no candidate waited, else the outcome of the last one processed (ready
// when every candidate was activated); or the queue's error text.
// `before_process`, when set, runs in the job before each candidate.
base::Awaitable<core::TextResult<std::optional<runtime::ActivationOutcome>>> activate_queued(
    base::WorkerPool& workers, runtime::ProfileUpdateGuard guard, std::shared_ptr<StatusCell> status,
    std::function<void()> before_process = {});

// The text activate_queued's outcome means for a caller that wants success
// or a text: none when activated or nothing waited, kActivationWaits while
// runs keep the candidate waiting, else the rejection's text.
std::optional<std::string> outcome_text(const std::optional<runtime::ActivationOutcome>& outcome);

}  // namespace studio_activation

}  // namespace kestrova::desktop::studio
