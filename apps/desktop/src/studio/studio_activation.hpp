#pragma once

// The studio's active state: "state/active.json" (which build is served,
// from which source, on which official release) and
// "state/selected-release.json" (the official release chosen for
// installation), both in the profile's research location, and the record
// the studio keeps of them while it runs. Every operation is blocking file
// work for a worker thread and answers its failure as a text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "studio/studio_release.hpp"

namespace kestrova::desktop::studio {

inline constexpr std::string_view kSelectionInvalid = "选择的官方版本身份无效";

// What the studio keeps while it runs, owned by one studio task at a time.
struct StudioWatchContext {
  core::ResearchPaths paths;
  // The development source folder when one is bound, else "source" in the
  // research location.
  std::filesystem::path source;
  Release release;  // the official release in use
  core::Active active;  // as last read or written
  core::ProjectRepository git;
  // The read failure of the chosen release, when the active baseline's
  // release serves in its place.
  std::optional<std::string> release_warning;
  std::optional<std::string> selected;  // the selection as last seen
  bool development = false;  // official selections are then not followed
};

namespace studio_activation {

// None when "state/selected-release.json" of `research` is not a regular
// file; else the JSON string it holds, 64 hexadecimal digits of either case,
// returned as written (kSelectionInvalid otherwise; the reader's text for
// anything but one JSON string).
core::TextResult<std::optional<std::string>> read_selected_release(const std::filesystem::path& research);

// Reads "state/active.json" into the context; on failure the context keeps
// its record.
core::TextResult<> reload_active(StudioWatchContext& context);

// Makes `build` active: the new record keeps the baseline, names `source`
// and the current build as the previous one, and is written before it
// replaces the context's record. The build name is not checked.
core::TextResult<> activate_build(StudioWatchContext& context, std::string_view build, std::string_view source);

}  // namespace studio_activation

}  // namespace kestrova::desktop::studio
