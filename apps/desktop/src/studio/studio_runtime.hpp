#pragma once

// The research studio as the desktop holds it for the program's lifetime:
// `Studio`, created at start-up, and its status record, `StudioBuildStatus`,
// which is what the front end sees ("studio_status", the event
// "studio-changed") and what "state/status.json" of the research location
// holds; and its life cycle: `studio_runtime::restart`, `stop` and `start`,
// which the start-up, the account switch, the program's update installation
// and the exit drive.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"
#include "window/shell.hpp"

namespace kestrova::base {
class AsyncMutex;
}

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::desktop::studio {

struct PageBundle;
class PageTable;
struct StudioWatchContext;
class StudioWatchHandle;
namespace studio_server {
class StudioServerHandle;
}

inline constexpr std::string_view kUpdateBusy = "正在检查或准备更新";
// The start-up activation could not have the runtime to itself: a
// conversation runs, or an account switch or another update is under way.
inline constexpr std::string_view kStartActivationWaits = "启动启用等待当前执行结束";

struct StudioBuildStatus {
  std::string mode;      // "account", "source", "guest", or empty while stopped
  std::string source;    // the source folder served
  std::string results;   // the profile's "library" folder
  std::string build;     // the served build's name
  std::string url;       // the page server's base address
  std::string phase;     // empty, "waiting", "building", "ready" or "error"
  std::string revision;  // what is built or served
  bool code_problem = false;  // the failure lies in the research code
  std::optional<std::string> error;
  std::optional<std::string> log;  // the path of the last build log

  bool operator==(const StudioBuildStatus&) const = default;
};

// The status record behind its reader-writer lock, shared by reference.
// The lock is held only to copy or to change fields, never across waiting
// or input and output.
class StatusCell {
 public:
  StudioBuildStatus read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  template <class F>
  void change(F&& work) {
    std::unique_lock lock(mutex_);
    std::forward<F>(work)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  StudioBuildStatus value_;
};

// The started server and watch of a running studio; the studio's life cycle
// fills the running slot with it. Dropping it tells the server and the watch
// to stop, without waiting for them; studio_runtime::stop waits.
struct RunningStudio {
  std::string url;                     // the server's base address, as in the status
  std::shared_ptr<PageTable> pages;    // the builds the server serves
  std::shared_ptr<studio_server::StudioServerHandle> server;
  std::shared_ptr<StudioWatchHandle> watch;
};

class Studio {
 public:
  // `variable` answers the process's environment variables (none: unset).
  // Release folder: KESTROVA_RESEARCH_RELEASE, else "research-release" in
  // the program folder. Node program: KESTROVA_NODE_BIN (not checked), else
  // "runtime/node/bin/node" in the program folder when that file exists.
  static std::shared_ptr<Studio> create(const std::filesystem::path& program_folder,
                                        const std::function<std::optional<std::string>(std::string_view)>& variable);

  const std::filesystem::path& release_folder() const { return release_folder_; }
  const std::optional<std::filesystem::path>& node_program() const { return node_program_; }
  const std::shared_ptr<StatusCell>& status() const { return status_; }
  // Tried without waiting by the online check and the release download
  // (kUpdateBusy for the one that finds it taken; a check waits only for an
  // older check), taken with waiting by the program's update installation.
  // A check holds it under its request's number (the lock's owner), a
  // download or installation under 0: a newer check that finds the lock
  // held by an older one waits for it, as the older one has given way and
  // holds it only to write that down.
  base::AsyncMutex& update_lock() { return *update_lock_; }
  // Held by a stop for its whole length and by a start at its last step.
  base::AsyncMutex& running_lock() { return *running_lock_; }
  std::optional<RunningStudio>& running() { return running_; }
  // Advanced by every stop: a start that began before a stop leaves the
  // running slot and the status record to whatever came after it.
  std::uint64_t generation() const { return generation_.load(); }
  std::uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }

  // The runtime the studio runs for, from its start to its stop: publishing
  // redacts its secrets from the error it writes and emits.
  void set_runtime(std::weak_ptr<runtime::ProfileRuntime> runtime);
  std::shared_ptr<runtime::ProfileRuntime> runtime() const;

  // Publishes of one studio follow each other, so the last one carries the
  // latest record (studio_runtime.cpp).
  std::mutex& publish_mutex() { return publish_mutex_; }

 private:
  Studio();

 public:
  ~Studio();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

 private:

  std::filesystem::path release_folder_;
  std::optional<std::filesystem::path> node_program_;
  std::shared_ptr<StatusCell> status_ = std::make_shared<StatusCell>();
  std::unique_ptr<base::AsyncMutex> update_lock_;
  std::unique_ptr<base::AsyncMutex> running_lock_;
  std::optional<RunningStudio> running_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex runtime_mutex_;
  std::weak_ptr<runtime::ProfileRuntime> runtime_;
  std::mutex publish_mutex_;
};

namespace studio_runtime {

// Stops the studio, empties the mounted views and, for a guest, shows the
// waiting studio ("guest", "waiting"); for an account it starts the studio
// for `runtime`, the active runtime of `app`'s RuntimeProfiles. Every path
// ends with one publish_status (the file beside the runtime's results
// folder, "studio-changed"); a failed start is shown as "error" with its
// text, nothing running. A start overtaken by a later stop changes nothing.
// Never fails. Called by the start-up, the account switch and the program's
// update installation when it gives the hand-over up; `app` must hold the
// DesktopRuntime and the RuntimeProfiles.
base::Awaitable<void> restart(std::shared_ptr<Studio> studio, window::AppHandle& app,
                              std::shared_ptr<runtime::ProfileRuntime> runtime, bool guest);

// Stops the running studio: its builds are taken out of the page table (from
// then on every request is answered as for an unknown build), its watch and
// then its server are stopped and awaited (the server finishes the requests
// in progress), and the status record is emptied, without an event or a
// file. Returns at once when nothing runs. Never fails. Called by the account
// switch, the exit and the program's update installation before the
// hand-over.
base::Awaitable<void> stop(Studio& studio);

// How a start ended when it did not fail.
enum class Started {
  running,     // the running slot holds the new server and watch
  superseded,  // a stop came after this start began: everything it started is dropped
};

// The start sequence of `restart`: an interrupted database activation
// finished or rolled back, the studio set up from its release folder, the
// queued candidates activated under the exclusive update guard (their
// failures shown in the status, not fatal), the active build served on a new
// page table by a new server, the status composed and written, the watch
// started and the running slot filled. A due official update is left to the
// watch, whose first tick prepares it in the background: no caller waits
// for its build and checks. The
// failure's text otherwise, with the status record as it was. `generation`
// is the studio's generation when the start was asked for.
base::Awaitable<core::TextResult<Started>> start(std::shared_ptr<Studio> studio, window::AppHandle& app,
                                                 std::shared_ptr<runtime::ProfileRuntime> runtime,
                                                 std::uint64_t generation);

// A copy of the status record, the body of "studio_status".
StudioBuildStatus status(const Studio& studio);

inline constexpr std::string_view kLogForeign = "构建日志不属于当前账号";
// The bytes of a build log a page failure's diagnostic takes at most.
inline constexpr std::size_t kLogExcerptBytes = 65536;

// The canonical path of `log` when it is a regular file inside the studio
// log location `logs` (links and ".." resolved first); else kLogForeign.
core::TextResult<std::filesystem::path> owned_log(const std::filesystem::path& logs, const std::filesystem::path& log);

// What a published status means for the page failure of the active profile:
// "ready" resolves it; "error" in the research code opens one from the
// revision, the build served, and the error followed by the first bytes of
// the build log. A guest status, or one of another profile's results folder,
// changes nothing. Blocking.
core::TextResult<> page_failure_action(window::AppHandle& app, const StudioBuildStatus& copy);

// Publishes the record as it stands now: copies it, writes the copy in the
// indented form to "state/status.json" of the research location beside the
// copy's `results` folder (nothing without a parent folder), and emits it as
// "studio-changed". The error the copy carries has the secrets of the
// studio's runtime replaced. No failure reaches the caller. Blocking file
// work: call it on a worker.
void publish_status(window::AppHandle& app, Studio& studio);

// The development source folder bound to the profile, or none.
std::optional<std::filesystem::path> studio_source_override(const runtime::ProfileConfig& config);

// The page bundle of the context's active build, from its folder under the
// research cache's "builds". When it fails and the active record names a
// previous build whose bundle loads, that build is made active again (the
// empty source, the failed build as its previous) and its bundle answered;
// else the failure, or the previous build's own when that fails too.
// Blocking file work.
core::TextResult<std::shared_ptr<const PageBundle>> load_active_page(StudioWatchContext& context);

}  // namespace studio_runtime

}  // namespace kestrova::desktop::studio

template <>
struct kestrova::base::json::Describe<kestrova::desktop::studio::StudioBuildStatus> {
  using T = kestrova::desktop::studio::StudioBuildStatus;
  static constexpr std::string_view name = "StudioBuildStatus";
  static constexpr auto fields = std::tuple{
      field("mode", &T::mode),         field("source", &T::source),     field("results", &T::results),
      field("build", &T::build),       field("url", &T::url),           field("phase", &T::phase),
      field("revision", &T::revision), field("code_problem", &T::code_problem),
      field("error", &T::error),       field("log", &T::log),
  };
};
