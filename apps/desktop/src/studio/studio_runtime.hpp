#pragma once

// The research studio as the desktop holds it for the program's lifetime:
// `Studio`, created at start-up, and its status record, `StudioBuildStatus`,
// which is what the front end sees ("studio_status", the event
// "studio-changed") and what "state/status.json" of the research location
// holds.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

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
struct StudioWatchContext;

inline constexpr std::string_view kUpdateBusy = "正在检查或准备更新";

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
// fills the running slot with it.
struct RunningStudio {
  std::string url;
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
  // (kUpdateBusy for the one that finds it taken), taken with waiting by the
  // program's update installation.
  base::AsyncMutex& update_lock() { return *update_lock_; }
  // Held by a stop for its whole length and by a start at its last step.
  base::AsyncMutex& running_lock() { return *running_lock_; }
  std::optional<RunningStudio>& running() { return running_; }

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
  mutable std::mutex runtime_mutex_;
  std::weak_ptr<runtime::ProfileRuntime> runtime_;
  std::mutex publish_mutex_;
};

namespace studio_runtime {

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
