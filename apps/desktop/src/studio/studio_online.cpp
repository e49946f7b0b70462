#include "studio/studio_online.hpp"

#include <sys/stat.h>

#include <utility>

#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/semver.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_runtime.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::studio::studio_online {

namespace fs = std::filesystem;

namespace {

bool online_regular_file(const fs::path& path) {
  struct stat file {};
  return ::lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
}

}  // namespace

core::TextResult<OnlineStatus> read_online_state(const core::ResearchPaths& paths) {
  const fs::path state = core::storage_paths::state_dir(paths);
  // 1.
  OnlineStatus status;
  if (online_regular_file(state / "online.json")) {
    auto text = core::project_files::read_source_file(state, "online.json");
    if (!text) return std::unexpected(std::move(text.error()));
    auto read = core::read_json_text<OnlineStatus>(*text);
    if (!read) return std::unexpected(std::move(read.error()));
    status = std::move(*read);
  }
  // 2-5.
  auto release = studio_activation::read_active(paths);
  if (!release) return std::unexpected(std::move(release.error()));
  if (status.current != release->version) {
    status.checked = false;
    status.checked_at.reset();
    status.attempted_at = 0;
    status.phase.clear();
    status.notes.reset();
    status.available.reset();
    status.error.reset();
  }
  status.current = release->version;
  if (status.available == status.current) status.available.reset();
  // 6.
  auto selected = studio_activation::selected_release_dir(paths);
  if (!selected) return std::unexpected(std::move(selected.error()));
  status.requested = false;
  if (*selected) {
    auto chosen = studio_download::read_release_manifest(**selected);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    auto chosen_version = base::semver::parse(chosen->version);
    if (!chosen_version) return std::unexpected(std::move(chosen_version.error()));
    auto current_version = base::semver::parse(status.current);
    if (!current_version) return std::unexpected(std::move(current_version.error()));
    status.requested = base::semver::compare(*chosen_version, *current_version) > 0;
  }
  // 7.
  if (online_regular_file(state / "retention.json")) {
    auto text = core::project_files::read_source_file(state, "retention.json");
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = core::read_json_text<nlohmann::json>(*text);
    if (!value) return std::unexpected(std::move(value.error()));
    status.maintenance_error.reset();
    if (value->is_object()) {
      const auto found = value->find("error");
      if (found != value->end() && found->is_string()) status.maintenance_error = found->get<std::string>();
    }
  }
  return status;
}

core::TextResult<OnlineStatus> online_status(window::AppHandle& app, runtime::ProfileRuntime& runtime) {
  // 1-2.
  auto status = read_online_state(runtime::studio_paths::research_layout(runtime));
  if (!status) return status;
  status->disabled = studio_runtime::studio_source_override(runtime.config()).has_value();
  // 3.
  auto settings = runtime::general_settings::load(runtime);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (status->preview != settings->preview_updates) {
    status->checked = false;
    status->checked_at.reset();
    status->notes.reset();
    status->available.reset();
    status->error.reset();
  }
  // 4. Only while no update operation holds the studio.
  auto studio = app.state<Studio>();
  if (!studio) return status;
  {
    auto free = studio->update_lock().try_lock();
    if (!free) return status;
  }
  status->phase.clear();
  const StudioBuildStatus build = studio_runtime::status(*studio);
  const bool working = build.phase == "waiting" || build.phase == "building";
  if (build.revision.starts_with("release:") && working) {
    status->requested = true;
    status->error.reset();
  }
  if (build.phase == "error" && !status->error) status->error = std::string(kUnfinishedUpdate);
  if (working) {
    status->phase = build.phase;
    status->error.reset();
  } else if (status->requested) {
    status->phase = "waiting";
  }
  return status;
}

void record_progress(const core::ResearchPaths& paths, std::uint8_t progress) {
  auto status = read_online_state(paths);
  if (!status) return;
  status->progress = progress;
  (void)core::write_json_atomically(core::storage_paths::state_dir(paths) / "online.json", *status);
}

}  // namespace kestrova::desktop::studio::studio_online
