#include "kestrova/codex/state_dir.hpp"

#include <optional>
#include <vector>

#include "kestrova/codex/engine_config.hpp"
#include "kestrova/codex/state_backup.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/file_modes.hpp"
#include "kestrova/platform/locks.hpp"
#include "kestrova/platform/paths.hpp"

namespace kestrova::codex {

namespace fs = std::filesystem;

namespace {

std::unexpected<AgentError> state_dir_transport(const std::error_code& error) {
  return std::unexpected(AgentError::transport(agent::IoError::os(error)));
}

EngineResult<void> create_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return state_dir_transport(error);
  return {};
}

// Whether one of the two paths lies inside the other or both are the same,
// compared by whole components.
bool paths_overlap(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
    if (*ai != *bi) return false;
  }
  return true;
}

// The everyday engine data of the user: the engine's home and database
// folders named by the environment, and ~/.codex; only those that exist.
std::vector<fs::path> everyday_engine_data(const platform::Environment& desktop) {
  std::vector<fs::path> candidates;
  for (const char* name : {"CODEX_HOME", "CODEX_SQLITE_HOME"}) {
    if (auto value = desktop.get(name)) candidates.emplace_back(*value);
  }
  if (auto home = desktop.get("HOME")) candidates.push_back(fs::path(*home) / ".codex");
  std::vector<fs::path> existing;
  for (const auto& candidate : candidates) {
    if (auto canonical = platform::canonical_path(candidate)) existing.push_back(std::move(*canonical));
  }
  return existing;
}

// Whether `folder` has an entry other than a leftover temporary file of the
// atomic writer.
EngineResult<bool> has_entries(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (!core::is_leftover_temporary_name(entries->path().filename().native())) return true;
  }
  if (error) return state_dir_transport(error);
  return false;
}

EngineResult<void> try_lock(const platform::File& lock, platform::LockKind kind) {
  if (!platform::lock_file(lock, kind, platform::LockWait::fail_now)) {
    return std::unexpected(state_directory_busy());
  }
  return {};
}

// Under the exclusive lock, the first engine of concurrent mode prepares
// what all of them share: the state backup, and a config.toml that holds
// only the saved skill states.
EngineResult<void> prepare_shared_configuration(const EngineLaunch& launch) {
  if (auto backed_up = upgrade::backup_engine_state(launch.state_root); !backed_up) return backed_up;
  if (auto created = create_folder(launch.codex_home()); !created) return created;
  const fs::path config = launch.codex_home() / kConfigFileName;
  auto skills = merge_saved_skill_states("", config);
  if (!skills) return std::unexpected(std::move(skills.error()));
  if (auto written = write_state_file(config, *skills); !written) return written;
  return write_state_file(launch.state_root / kConcurrentMarkerName, kConcurrentMarkerContent);
}

EngineResult<void> take_lock(const EngineLaunch& launch, const platform::File& lock) {
  const fs::path marker = launch.state_root / kConcurrentMarkerName;
  std::error_code ignored;
  if (launch.concurrent && fs::is_regular_file(marker, ignored)) return try_lock(lock, platform::LockKind::shared);

  if (auto locked = try_lock(lock, platform::LockKind::exclusive); !locked) return locked;
  if (launch.concurrent) {
    if (auto prepared = prepare_shared_configuration(launch); !prepared) return prepared;
    // Turning the exclusive lock into a shared one in one step leaves no gap
    // for another engine to slip in.
    return try_lock(lock, platform::LockKind::shared);
  }
  if (auto removed = platform::remove_entry(marker); !removed) return state_dir_transport(removed.error());
  return {};
}

}  // namespace

AgentError state_directory_busy() { return AgentError::config("状态目录正在执行独占维护，请稍后重试"); }

void remove_abandoned_engine_files(const fs::path& state_root, const std::function<void()>& also) {
  core::remove_abandoned_folders(state_root, kProcessConfigPrefix);
  auto lock = platform::File::open_existing(state_root / kStateLockName);
  if (!lock) return;
  if (!platform::lock_file(*lock, platform::LockKind::exclusive, platform::LockWait::fail_now)) return;
  std::error_code ignored;
  fs::remove_all(state_root / "codex-home" / "tmp", ignored);
  // The engine keeps its memories in a git store of its own; an engine
  // killed while it wrote an object there leaves the object's temporary file
  // (".tmp" and six characters) in objects/ or one of its fan-out folders.
  const fs::path objects = state_root / "codex-home" / "memories" / ".git" / "objects";
  const auto abandoned = [](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code error;
    return name.size() == 10 && name.starts_with(".tmp") && entry.is_regular_file(error) && !entry.is_symlink(error);
  };
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(objects, ignored), end; !ignored && it != end; it.increment(ignored)) {
    std::error_code error;
    if (abandoned(*it)) {
      leftovers.push_back(it->path());
    } else if (it->path().filename().string().size() == 2 && !it->is_symlink(error) && it->is_directory(error)) {
      for (fs::directory_iterator inner(it->path(), error), last; !error && inner != last; inner.increment(error)) {
        if (abandoned(*inner)) leftovers.push_back(inner->path());
      }
    }
  }
  for (const fs::path& leftover : leftovers) fs::remove(leftover, ignored);
  if (also) also();
}

EngineResult<void> write_state_file(const fs::path& target, std::string_view text) {
  auto written = core::write_text_atomically(target, [&]() -> core::TextResult<std::string> { return std::string(text); });
  if (!written) return std::unexpected(AgentError::transport(agent::IoError::made(std::move(written.error()))));
  return {};
}

EngineResult<platform::File> prepare_state_directory(EngineLaunch& launch, const platform::Environment& desktop) {
  if (auto created = create_folder(launch.state_root); !created) return std::unexpected(std::move(created.error()));
  auto canonical = platform::canonical_path(launch.state_root);
  if (!canonical) return state_dir_transport(canonical.error());
  launch.state_root = std::move(*canonical);

  for (const auto& everyday : everyday_engine_data(desktop)) {
    if (paths_overlap(launch.state_root, everyday)) {
      return std::unexpected(AgentError::config("状态目录不能指向或包含日常 Codex 数据"));
    }
  }

  if (launch.model) {
    std::error_code error;
    const bool owned = fs::exists(launch.state_root / kOwnedMarkerName, error);
    if (error) return state_dir_transport(error);
    if (!owned) {
      auto occupied = has_entries(launch.state_root);
      if (!occupied) return std::unexpected(std::move(occupied.error()));
      if (*occupied) return std::unexpected(AgentError::config("真实模型验证需要空目录或已有 Kestrova 专属状态目录"));
    }
  }

  // The marker comes before anything else of ours: a launch killed after making the lock file or
  // the shared configuration leaves a folder still known to be ours, which the guard lets in again.
  if (auto marked = write_state_file(launch.state_root / kOwnedMarkerName, kOwnedMarkerContent); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  auto lock = platform::File::open_or_create(launch.state_root / kStateLockName);
  if (!lock) return state_dir_transport(lock.error());
  if (auto locked = take_lock(launch, *lock); !locked) return std::unexpected(std::move(locked.error()));

  for (const fs::path& folder : {launch.codex_home(), launch.sqlite_home(), launch.workspace()}) {
    if (auto created = create_folder(folder); !created) return std::unexpected(std::move(created.error()));
  }
  // An engine may run with the user's creation mask (user_work); what it makes here stays its
  // owner's alone.
  static constexpr std::string_view kEngineFolders[] = {"codex-home", "sqlite", "workspace"};
  (void)platform::keep_created_entries_private(launch.state_root, kEngineFolders);
  return std::move(*lock);
}

}  // namespace kestrova::codex
