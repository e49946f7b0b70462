#include "update/automatic_updates.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "commands/frame_answers.hpp"
#include "shell/commands.hpp"
#include "shell/desktop_runtime.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_online.hpp"
#include "studio/studio_runtime.hpp"
#include "update/release_service.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::update::automatic_updates {

namespace {

namespace online = studio::studio_online;

std::uint64_t pass_now() {
  const std::int64_t now = base::now_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// What the pass reads before it decides, on a worker.
struct Reading {
  studio::OnlineStatus status;
  bool preview = false;
  bool pending = false;  // a source version waits for review or merge
};

core::TextResult<Reading> read_for_pass(runtime::ProfileRuntime& runtime) {
  const core::ResearchPaths paths = runtime::studio_paths::research_layout(runtime);
  Reading reading;
  auto status = online::read_online_state(paths);
  if (!status) return std::unexpected(std::move(status.error()));
  reading.status = std::move(*status);
  auto settings = runtime::general_settings::load(runtime);
  if (!settings) return std::unexpected(std::move(settings.error()));
  reading.preview = settings->preview_updates;
  if (reading.status.requested) return reading;
  // Pending source versions: reviews not yet resolved.
  auto reviews = core::project_review::load_pending(paths.research);
  if (!reviews) return std::unexpected(std::move(reviews.error()));
  reading.pending = std::any_of(reviews->begin(), reviews->end(), [](const auto& review) { return !review.resolved; });
  return reading;
}

// The package that "state/available-release.json" offers on the channel.
std::optional<studio::Asset> offered_package(runtime::ProfileRuntime& runtime, bool preview) {
  const core::ResearchPaths paths = runtime::studio_paths::research_layout(runtime);
  auto text = core::project_files::read_source_file(core::storage_paths::state_dir(paths), "available-release.json");
  if (!text) return std::nullopt;
  auto release = core::read_json_text<studio::GithubRelease>(*text);
  if (!release) return std::nullopt;
  auto asset = studio::studio_download::release_asset_url(*release, preview);
  if (!asset) return std::nullopt;
  return asset->asset;
}

}  // namespace

boost::asio::awaitable<core::TextResult<>> research_update_pass(window::AppHandle& app, PassOptions options) {
  // 1-2.
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles || profiles->scope() == runtime::kGuestScope) co_return core::TextResult<>();
  auto lease = profiles->lease();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  runtime::ProfileRuntime& runtime = lease->runtime();
  // 3.
  if (studio::studio_runtime::studio_source_override(runtime.config())) co_return core::TextResult<>();
  // 4-8, on a worker. (A named closure: GCC 12 destroys a capturing temporary
  // inside a co_await expression twice.)
  auto read = [&runtime] { return read_for_pass(runtime); };
  auto desktop = app.state<shell::DesktopRuntime>();
  core::TextResult<Reading> reading = std::unexpected(std::string());
  if (desktop) {
    reading = co_await desktop->workers().run_blocking(std::move(read));
  } else {
    reading = read();
  }
  if (!reading) co_return std::unexpected(std::move(reading.error()));
  studio::OnlineStatus status = reading->status;
  if (status.requested) co_return core::TextResult<>();
  const bool recent = status.attempted_at != 0 && status.preview == reading->preview &&
                      online::is_fresh(status, reading->preview, pass_now());
  if (recent && (!status.available || status.error)) co_return core::TextResult<>();
  if (reading->pending) co_return core::TextResult<>();
  // 9.
  if (!recent) {
    auto checked = co_await online::check_release(app, runtime, false, options.request_wait);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    status = std::move(*checked);
  }
  // 10. A package that just failed its own checks is left alone for a while.
  if (status.error || status.requested || !status.available) co_return core::TextResult<>();
  if (auto service = app.state<ReleaseService>()) {
    auto offer = [&runtime, preview = reading->preview] { return offered_package(runtime, preview); };
    std::optional<studio::Asset> offered;
    if (desktop) {
      offered = co_await desktop->workers().run_blocking(std::move(offer));
    } else {
      offered = offer();
    }
    if (offered && service->failed_recently(online::package_key(*offered), pass_now(), options.failed_package_ms)) {
      co_return core::TextResult<>();
    }
  }
  auto downloaded = co_await online::download_release(app, runtime, *status.available);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  co_return core::TextResult<>();
}

void register_automatic_update_commands(shell::CommandRegistry& registry) {
  registry.add_async("studio_auto_update", [](shell::CommandCall& call) -> boost::asio::awaitable<shell::CommandAnswer> {
    auto passed = co_await research_update_pass(call.app());
    if (!passed) co_return commands::frame::failure(std::move(passed.error()));
    co_return nlohmann::json(nullptr);
  });
}

}  // namespace kestrova::desktop::update::automatic_updates
