#include "studio/studio_runtime.hpp"

#include <fstream>
#include <system_error>
#include <utility>

#include "kestrova/base/async/mutex.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"
#include "shell/events.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_server.hpp"

namespace kestrova::desktop::studio {

namespace fs = std::filesystem;

Studio::Studio()
    : update_lock_(std::make_unique<base::AsyncMutex>()), running_lock_(std::make_unique<base::AsyncMutex>()) {}

Studio::~Studio() = default;

std::shared_ptr<Studio> Studio::create(const fs::path& program_folder,
                                       const std::function<std::optional<std::string>(std::string_view)>& variable) {
  auto set = [&](std::string_view name) -> std::optional<fs::path> {
    auto value = variable ? variable(name) : std::nullopt;
    if (!value || value->empty()) return std::nullopt;
    return fs::path(*value);
  };
  std::shared_ptr<Studio> studio(new Studio());
  // 1.
  studio->release_folder_ = set("KESTROVA_RESEARCH_RELEASE").value_or(program_folder / "research-release");
  // 2.
  if (auto node = set("KESTROVA_NODE_BIN")) {
    studio->node_program_ = std::move(node);
  } else {
    const fs::path bundled = program_folder / "runtime" / "node" / "bin" / "node";
    std::error_code error;
    if (fs::is_regular_file(bundled, error)) studio->node_program_ = bundled;
  }
  return studio;
}

void Studio::set_runtime(std::weak_ptr<runtime::ProfileRuntime> runtime) {
  std::lock_guard lock(runtime_mutex_);
  runtime_ = std::move(runtime);
}

std::shared_ptr<runtime::ProfileRuntime> Studio::runtime() const {
  std::lock_guard lock(runtime_mutex_);
  return runtime_.lock();
}

namespace studio_runtime {

StudioBuildStatus status(const Studio& studio) { return studio.status()->read(); }

core::TextResult<fs::path> owned_log(const fs::path& logs, const fs::path& log) {
  std::error_code error;
  const fs::path root = fs::canonical(logs, error);
  if (error) return std::unexpected(std::string(kLogForeign));
  const fs::path file = fs::canonical(log, error);
  if (error || !fs::is_regular_file(file, error) || error) return std::unexpected(std::string(kLogForeign));
  auto inside = file.begin();
  for (const fs::path& part : root) {
    if (inside == file.end() || *inside != part) return std::unexpected(std::string(kLogForeign));
    ++inside;
  }
  if (inside == file.end()) return std::unexpected(std::string(kLogForeign));
  return file;
}

core::TextResult<> page_failure_action(window::AppHandle& app, const StudioBuildStatus& copy) {
  auto profiles = app.state<runtime::RuntimeProfiles>();
  if (!profiles) return std::unexpected(std::string(runtime::kNoActiveRuntime));
  auto lease = profiles->lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  runtime::ProfileRuntime& runtime = lease->runtime();
  if (copy.mode == "guest") return {};
  const core::ResearchPaths paths = runtime::studio_paths::research_layout(runtime);
  if (fs::path(copy.results).lexically_normal() != paths.library.lexically_normal()) return {};
  if (copy.phase == "ready") return runtime::studio_repair::dismiss_failure(runtime);
  if (copy.phase != "error" || !copy.code_problem) return {};
  std::string diagnostic = copy.error.value_or("");
  if (copy.log) {
    if (auto log = owned_log(paths.logs, *copy.log)) {
      std::ifstream in(*log, std::ios::binary);
      if (!in.is_open()) return runtime::studio_repair::open_failure(runtime, copy.revision, copy.build, diagnostic);
      std::string head(kLogExcerptBytes, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      if (!in.bad()) {
        head.resize(static_cast<std::size_t>(in.gcount()));
        diagnostic += "\n";
        diagnostic += base::lossy_utf8(head);
      }
    }
  }
  return runtime::studio_repair::open_failure(runtime, copy.revision, copy.build, diagnostic);
}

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
    if (auto runtime = studio.runtime()) copy.error = runtime::models::redact_secrets(*runtime, *copy.error);
  }
  // 3.
  const fs::path results(copy.results);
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

core::TextResult<std::shared_ptr<const PageBundle>> load_active_page(StudioWatchContext& context) {
  const fs::path builds = core::storage_paths::builds_dir(context.paths);
  // A build name is one path component.
  auto folder = [&](const std::string& build) -> core::TextResult<fs::path> {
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
  auto fallback = load(previous);
  if (!fallback) return fallback;
  // 4.
  if (auto activated = studio_activation::activate_build(context, previous, ""); !activated) {
    return std::unexpected(std::move(activated.error()));
  }
  return fallback;
}

}  // namespace studio_runtime

}  // namespace kestrova::desktop::studio
