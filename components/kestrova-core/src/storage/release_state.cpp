/*
 * Collects the directories that saved state still points at. read_all goes through a fixed list of
 * JSON files in the state folder, then the waiting candidates of the activation queue, and
 * collect_references walks each parsed value down to its strings. A string is judged by its shape
 * alone, whatever key it stands under. One ReferenceScan serves the whole run, so the releases
 * record is loaded at most once. A file that exists but cannot be read or parsed fails the run
 * instead of yielding a shorter set.
 */
#include "kestrova/core/storage/release_state.hpp"

#include <array>
#include <string_view>

#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::release_state {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kReleaseStateFiles = {
    "active.json", "selected-release.json", "git-activation.json", "database-activation.json", "online.json",
};

// A test of shape, not of existence: an ordinary word such as "selected" passes too, so the result
// may name build directories that are not on disk.
bool release_state_is_build_name(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool release_state_is_identity(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The short-name record of the releases folder, read as it stands; no folder means no record.
TextResult<storage_paths::DirectoryMap> release_state_directory_map(const fs::path& releases) {
  if (auto checked = reject_reparse_points(releases); !checked) return std::unexpected(checked.error());
  auto exists = detail::entry_exists(releases);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return storage_paths::DirectoryMap{};
  auto entries = detail::list_entries(releases);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string> names;
  for (const fs::directory_entry& entry : *entries) {
    // load_directory_map recognises short names in lower case, so an entry "AB12CD34" has to
    // arrive as "ab12cd34" to count as one.
    names.insert(base::to_lower_full(detail::lossy_utf8(entry.path().filename().native())));
  }
  return storage_paths::load_directory_map(releases, names);
}

// Whether an entry of any kind is at `path`; an unreadable one counts as missing, as a file whose
// metadata the platform cannot report is skipped.
bool release_state_has_entry(const fs::path& path) {
  // symlink_status does not follow a link, so a link whose target is gone still counts as an
  // entry.
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

// Reads and parses `name` below `root`.
TextResult<nlohmann::json> release_state_read_json(const fs::path& root, std::string_view name) {
  auto bytes = project_files::read_source_file(root, name);
  if (!bytes) return std::unexpected(bytes.error());
  auto value = base::json::read<nlohmann::json>(*bytes);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// The shapes cannot overlap: 8 characters make a build name, 64 hex digits an identity, and what
// is left counts only as an absolute path below the cache or logs folder. Other text is ignored
// without an error.
TextResult<> release_state_collect_string(const std::string& text, ReferenceScan& scan, ReferenceSet& found) {
  if (release_state_is_build_name(text)) {
    found.insert(storage_paths::builds_dir(scan.paths) / text);
    return {};
  }
  if (release_state_is_identity(text)) {
    // Loaded at the first identity met and kept in `scan`; a damaged record therefore fails a run
    // only if some identity has to be looked up.
    if (!scan.releases) {
      auto map = release_state_directory_map(storage_paths::releases_dir(scan.paths));
      if (!map) return std::unexpected(map.error());
      scan.releases = std::move(*map);
    }
    // An identity without a recorded short name has no directory to point at and adds nothing.
    if (auto known = scan.releases->find(text); known != scan.releases->end()) {
      found.insert(storage_paths::releases_dir(scan.paths) / known->second);
    }
    return {};
  }
  fs::path path(text);
  if (path.is_absolute() && (detail::starts_with_components(path, scan.paths.cache) ||
                             detail::starts_with_components(path, scan.paths.logs))) {
    found.insert(std::move(path));
  }
  return {};
}

}  // namespace

TextResult<> collect_references(const nlohmann::json& value, ReferenceScan& scan, ReferenceSet& found) {
  if (value.is_string()) return release_state_collect_string(value.get_ref<const std::string&>(), scan, found);
  if (value.is_array() || value.is_object()) {
    // Iterating an object yields its values, so keys are never taken for references. Numbers,
    // booleans and nulls fall through to success.
    for (const nlohmann::json& inner : value) {
      if (auto collected = collect_references(inner, scan, found); !collected) return collected;
    }
  }
  return {};
}

TextResult<ReferenceSet> read_all(const ResearchPaths& paths) {
  ReferenceScan scan{paths, std::nullopt};
  ReferenceSet found;
  const fs::path state = storage_paths::state_dir(paths);
  for (std::string_view name : kReleaseStateFiles) {
    // Each state file is optional.
    if (!release_state_has_entry(state / name)) continue;
    auto value = release_state_read_json(state, name);
    if (!value) return std::unexpected(value.error());
    if (auto collected = collect_references(*value, scan, found); !collected) return std::unexpected(collected.error());
  }

  const fs::path queue = state / "activation-queue";
  if (!release_state_has_entry(queue)) return found;
  auto entries = detail::list_entries(queue);
  if (!entries) return std::unexpected(entries.error());
  for (const fs::directory_entry& entry : *entries) {
    if (!release_state_has_entry(entry.path() / "candidate.json")) continue;
    auto candidate = release_state_read_json(entry.path(), "candidate.json");
    if (!candidate) return std::unexpected(candidate.error());
    // end() stands in for a candidate that is not an object, so the next line skips it just like
    // one without a "state" field, before anything is dereferenced.
    auto state_field = candidate->is_object() ? candidate->find("state") : candidate->end();
    if (state_field == candidate->end() || !state_field->is_string() || *state_field != "waiting") continue;
    if (auto collected = collect_references(*candidate, scan, found); !collected) {
      return std::unexpected(collected.error());
    }
  }
  return found;
}

}  // namespace kestrova::core::release_state
