/*
 * Decides in one coroutine whether to look for a research release and whether to download it. The
 * checks run from cheap to costly: scope, source override, stored status and pending sources come
 * before the network is used, and the first one that rules the pass out ends it as success.
 * Blocking reads go to the workers in closures that share the runtime's lease. The stored status
 * steers the pass until a fresh check replaces it, and the download then uses whichever of the two
 * is current.
 */
#include "update/automatic_updates.hpp"

#include <sys/stat.h>

#include <utility>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/runtime/studio/studio_pending.hpp"
#include "commands/frame_answers.hpp"
#include "shell/commands.hpp"
#include "shell/desktop_runtime.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_online.hpp"
#include "studio/studio_runtime.hpp"
#include "shell/release_service.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::update::automatic_updates {

namespace {

namespace online = studio::studio_online;

// A negative clock reading becomes 0, because a plain cast would wrap it: -1 would turn into
// 18446744073709551615 and distort every age computed from it.
std::uint64_t pass_now() {
  const std::int64_t now = base::now_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// What the pass reads before it decides, on a worker.
struct Reading {
  studio::OnlineStatus status;
  // The channel the settings choose now; status.preview is the one the stored status belongs to,
  // and the pass compares the two.
  bool preview = false;
};

core::TextResult<Reading> read_for_pass(runtime::ProfileRuntime& runtime) {
  const core::ResearchPaths paths = runtime::studio_paths::research_layout(runtime);
  Reading reading;
  auto status = online::read_online_state(paths);
  if (!status) return std::unexpected(std::move(status.error()));
  reading.status = std::move(*status);
  auto settings = runtime::general_settings::load(runtime);
  // Unreadable settings end the pass instead of falling back to the false default, which would
  // pick a channel nobody confirmed.
  if (!settings) return std::unexpected(std::move(settings.error()));
  reading.preview = settings->preview_updates;
  return reading;
}

// Whether a source version waits for review or merge: an official update or
// an agent's kept change, as the pending list shows them.
core::TextResult<bool> sources_pending(runtime::ProfileRuntime& runtime) {
  auto pending = runtime::studio_pending::pending_sources(runtime);
  // An unreadable list is an error, not "nothing pending", so the pass cannot go on to a download
  // over sources it could not see.
  if (!pending) return std::unexpected(std::move(pending.error()));
  return !pending->empty();
}

// The package that "state/available-release.json" offers on the channel.
std::optional<studio::Asset> offered_package(runtime::ProfileRuntime& runtime, bool preview) {
  const core::ResearchPaths paths = runtime::studio_paths::research_layout(runtime);
  auto text = core::project_files::read_source_file(core::storage_paths::state_dir(paths), "available-release.json");
  // Every failure from here on answers none rather than a text; the caller then skips the
  // failed-package test and goes on to the download.
  if (!text) return std::nullopt;
  auto release = core::read_json_text<studio::GithubRelease>(*text);
  if (!release) return std::nullopt;
  auto asset = studio::studio_download::release_asset_url(*release, preview);
  if (!asset) return std::nullopt;
  return asset->asset;
}

// Blocking work on the desktop's workers (inline without them). Named
// closures only: GCC 12 destroys a capturing temporary inside a co_await
// expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_workers(window::AppHandle& app, F work) {
  auto desktop = app.state<shell::DesktopRuntime>();
  // Without a DesktopRuntime the work runs on the calling thread and blocks it until done.
  if (!desktop) co_return work();
  co_return co_await desktop->workers().run_blocking(std::move(work));
}

}  // namespace

boost::asio::awaitable<core::TextResult<>> research_update_pass(window::AppHandle& app, PassOptions options) {
  // 1-2.
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles || profiles->scope() == runtime::kGuestScope) co_return core::TextResult<>();
  auto lease = profiles->lease();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  // Shared with the work handed to the workers: a pass that the exit cuts
  // short while a worker reads for it keeps the runtime leased until that
  // work has ended.
  auto held = std::make_shared<runtime::ProfileLease>(std::move(*lease));
  // This reference is valid only while held lives, which the coroutine frame ensures up to the
  // last step.
  runtime::ProfileRuntime& runtime = held->runtime();
  // 3.
  if (studio::studio_runtime::studio_source_override(runtime.config())) co_return core::TextResult<>();
  // 4-5.
  auto read = [held] { return read_for_pass(held->runtime()); };
  core::TextResult<Reading> reading = co_await on_workers(app, std::move(read));
  if (!reading) co_return std::unexpected(std::move(reading.error()));
  studio::OnlineStatus status = reading->status;
  // 6-7.
  if (status.requested) co_return core::TextResult<>();
  // All three conditions must hold. A status recorded for the stable channel a minute ago is not
  // recent once the settings ask for previews, so the switch leads to a new check.
  const bool recent = status.attempted_at != 0 && status.preview == reading->preview &&
                      online::is_fresh(status, reading->preview, pass_now());
  // A recent status with an error or without an offer ends the pass, so a failed check is not
  // repeated on every call. A recent one with an offer skips the check and continues to the
  // download.
  if (recent && (!status.available || status.error)) co_return core::TextResult<>();
  // 8.
  auto list = [held] { return sources_pending(held->runtime()); };
  core::TextResult<bool> pending = co_await on_workers(app, std::move(list));
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  if (*pending) co_return core::TextResult<>();
  // 9.
  if (!recent) {
    auto checked = co_await online::check_release(app, runtime, false, options.request_wait);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    status = std::move(*checked);
  }
  // 10. A package that just failed its own checks is left alone for a while.
  if (status.error || status.requested || !status.available) co_return core::TextResult<>();
  if (auto service = app.state<ReleaseService>()) {
    auto offer = [held, preview = reading->preview] { return offered_package(held->runtime(), preview); };
    std::optional<studio::Asset> offered = co_await on_workers(app, std::move(offer));
    // With the default of 3,600,000 ms, a package that failed 20 minutes ago ends the pass as
    // success, and one that failed two hours ago is tried again.
    if (offered && service->failed_recently(online::package_key(*offered), pass_now(), options.failed_package_ms)) {
      co_return core::TextResult<>();
    }
  }
  auto downloaded = co_await online::download_release(app, runtime, *status.available);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  co_return core::TextResult<>();
}

void register_automatic_update_commands(shell::CommandRegistry& registry) {
  // The null answer does not tell whether anything was downloaded: a pass that stopped early
  // answers the same.
  registry.add_async("studio_auto_update", [](shell::CommandCall& call) -> boost::asio::awaitable<shell::CommandAnswer> {
    auto passed = co_await research_update_pass(call.app());
    if (!passed) co_return commands::frame::failure(std::move(passed.error()));
    co_return nlohmann::json(nullptr);
  });
}

}  // namespace kestrova::desktop::update::automatic_updates
