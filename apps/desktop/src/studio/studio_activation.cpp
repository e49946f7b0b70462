#include "studio/studio_activation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"

namespace kestrova::desktop::studio::studio_activation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kActiveFile = "active.json";
constexpr std::string_view kSelectionFile = "selected-release.json";

core::TextResult<core::Active> read_active_record(const core::ResearchPaths& paths) {
  auto text = core::project_files::read_source_file(core::storage_paths::state_dir(paths), kActiveFile);
  if (!text) return std::unexpected(std::move(text.error()));
  return core::read_json_text<core::Active>(*text);
}

}  // namespace

core::TextResult<std::optional<std::string>> read_selected_release(const fs::path& research) {
  const fs::path state = research / "state";
  // 1. Absent, a folder, a link or unreadable metadata: no selection.
  struct stat file {};
  if (::lstat((state / kSelectionFile).c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  // 2-3.
  auto text = core::project_files::read_source_file(state, kSelectionFile);
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = core::read_json_text<std::string>(*text);
  if (!id) return std::unexpected(std::move(id.error()));
  // 4.
  const bool hexadecimal = std::all_of(id->begin(), id->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (id->size() != 64 || !hexadecimal) return std::unexpected(std::string(kSelectionInvalid));
  return std::optional<std::string>(std::move(*id));
}

core::TextResult<> reload_active(StudioWatchContext& context) {
  auto active = read_active_record(context.paths);
  if (!active) return std::unexpected(std::move(active.error()));
  context.active = std::move(*active);
  return {};
}

core::TextResult<> activate_build(StudioWatchContext& context, std::string_view build, std::string_view source) {
  core::Active next{std::string(build), std::string(source), context.active.baseline, context.active.build};
  const fs::path target = core::storage_paths::state_dir(context.paths) / kActiveFile;
  if (auto written = core::write_json_atomically(target, next); !written) return written;
  context.active = std::move(next);
  return {};
}

}  // namespace kestrova::desktop::studio::studio_activation
