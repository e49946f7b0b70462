/*
 * Settles which release and build the studio works with and keeps that choice in step with the
 * state folder. prepare runs first: it clears what an interrupted run left in git, picks and
 * stores a release, verifies and adopts its commit, creates or reads active.json, and returns a
 * StudioWatchContext. The later calls update that context from active.json and
 * selected-release.json, or record a newly built page as active. They change the context only
 * after the read, check or write it depends on has succeeded, so a failure does not leave it ahead
 * of the disk.
 */
#include "studio/studio_activation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/semver.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_server.hpp"

namespace kestrova::desktop::studio::studio_activation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kActiveFile = "active.json";
constexpr std::string_view kSelectionFile = "selected-release.json";

core::TextResult<core::Active> read_active_record(const core::ResearchPaths& paths) {
  // Before the studio's first preparation there is no active state: say so
  // in words rather than with the system's text for a missing file.
  std::error_code missing;
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and is left for read_source_file to judge.
  if (!fs::exists(fs::symlink_status(core::storage_paths::state_dir(paths) / kActiveFile, missing))) {
    return std::unexpected(std::string(kActiveMissing));
  }
  auto text = core::project_files::read_source_file(core::storage_paths::state_dir(paths), kActiveFile);
  if (!text) return std::unexpected(std::move(text.error()));
  // A record the reader refuses names no version the user could act on.
  auto active = core::read_json_text<core::Active>(*text);
  if (!active) return std::unexpected(std::string(kActiveBaselineInvalid));
  return active;
}

// One path component that is a safe relative path.
bool is_identity(std::string_view name) {
  // These names become single folder names under the releases and builds folders, so "abc" is
  // accepted and "a/b" is not, though the latter may be a fine relative path.
  return core::project_files::is_safe_relative_path(name) && name.find('/') == std::string_view::npos;
}

bool identities_sound(const core::Active& active) {
  // A missing `previous` is in order, as a first build has none. `source` is not tested because it
  // is not used as a folder name here; it may even be empty.
  return is_identity(active.build) && is_identity(active.baseline) && (!active.previous || is_identity(*active.previous));
}

// The short folder of `identity` under `root`, not ephemeral; the lease is
// given back at once, the folder stays.
core::TextResult<fs::path> cache_folder(const fs::path& root, std::string_view identity) {
  auto lease = core::storage_paths::ensure_cache_directory(root, identity, false);
  if (!lease) return std::unexpected(std::move(lease.error()));
  fs::path path = lease->path();
  lease->release();
  return path;
}

bool regular_file_at(const fs::path& path) {
  // lstat looks at the entry itself, so a link to a regular file does not count as one.
  struct stat file {};
  return ::lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
}

bool present_at(const fs::path& path) {
  struct stat file {};
  // True for an entry of any kind, including a folder or a link that leads nowhere. prepare relies
  // on this to tell a first run from a damaged state.
  return ::lstat(path.c_str(), &file) == 0;
}

}  // namespace

core::project_files::FileMap release_source_map(const Release& release) {
  core::project_files::FileMap map;
  for (const auto& [path, digest] : release.files) {
    // Seven is the length of "source/", so "source/app/main.py" is kept as "app/main.py" and
    // "build/research.js" is left out. The keys are then relative to the project folder.
    if (path.starts_with("source/")) map.emplace(path.substr(7), digest);
  }
  return map;
}

core::TextResult<std::optional<fs::path>> selected_release_dir(const core::ResearchPaths& paths) {
  auto selected = read_selected_release(paths.research);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (!*selected) return std::optional<fs::path>();
  auto folder = core::storage_paths::release_dir(paths, **selected);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The manifest is read only as a check and then dropped: a selection whose release cannot be
  // read is an error, while no selection at all is an empty result.
  if (auto release = studio_download::read_release_manifest(*folder); !release) {
    return std::unexpected(std::move(release.error()));
  }
  return std::optional<fs::path>(std::move(*folder));
}

core::TextResult<Release> read_active(const core::ResearchPaths& paths) {
  auto active = read_active_record(paths);
  if (!active) return std::unexpected(std::move(active.error()));
  // The baseline is checked before it is turned into a folder, because the text comes from a file
  // on disk.
  if (!is_identity(active->baseline)) return std::unexpected(std::string(kActiveBaselineInvalid));
  auto folder = core::storage_paths::release_dir(paths, active->baseline);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return studio_download::read_release_manifest(*folder);
}

core::TextResult<fs::path> install_release(const core::ResearchPaths& paths, const fs::path& folder,
                                           const Release& release) {
  auto stored = cache_folder(core::storage_paths::releases_dir(paths), release.id);
  if (!stored) return stored;
  // release.json is written after the other files and so marks a finished copy. If a copy is cut
  // short, the file is missing and the next run copies again; if it is there, the stored files are
  // reused.
  if (!regular_file_at(*stored / "release.json")) {
    if (auto copied = core::project_files::copy_file_map(folder, *stored, release.files); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
    if (auto written = core::write_json_atomically(*stored / "release.json", release); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  // Read back even when nothing was copied, so a damaged manifest from an earlier run is reported
  // here and not later, when the release is in use.
  if (auto read = studio_download::read_release_manifest(*stored); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return stored;
}

core::TextResult<PickedRelease> pick_release(const core::ResearchPaths& paths, const fs::path& program_release) {
  // 1-3.
  auto selected = selected_release_dir(paths);
  // A selection that exists but cannot be used ends the pick here; the fallback to the active
  // release further down covers only a candidate whose manifest fails afterwards.
  if (!selected) return std::unexpected(std::move(selected.error()));
  fs::path candidate = program_release;
  if (*selected) {
    candidate = **selected;
    auto chosen = studio_download::read_release_manifest(**selected);
    auto program = studio_download::read_release_manifest(program_release);
    if (chosen && program) {
      auto chosen_version = base::semver::parse(chosen->version);
      auto program_version = base::semver::parse(program->version);
      // The program's own release wins only when it is strictly newer: with 1.2.0 selected and
      // 1.3.0 shipped, 1.3.0 is taken. Equal versions keep the selection, and so does a manifest
      // or version that cannot be read on either side.
      if (chosen_version && program_version && base::semver::compare(*chosen_version, *program_version) < 0) {
        candidate = program_release;
      }
    }
  }
  // 4-5.
  PickedRelease picked;
  auto release = studio_download::read_release_manifest(candidate);
  if (release) {
    picked.release = std::move(*release);
  } else {
    std::string failure = std::move(release.error());
    auto active = read_active_record(paths);
    // Without a usable active record there is nothing to fall back on, so the first failure is
    // returned; it tells why the candidate was unusable, which the missing record would not.
    if (!active) return std::unexpected(std::move(failure));
    if (!is_identity(active->baseline)) return std::unexpected(std::string(kFallbackBaselineInvalid));
    auto folder = core::storage_paths::release_dir(paths, active->baseline);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto stored = studio_download::read_release_manifest(*folder);
    if (!stored) return std::unexpected(std::move(stored.error()));
    picked.release = std::move(*stored);
    candidate = *folder;
    // The studio can start on the older release, but the reason is kept and prepare passes it on
    // as release_warning.
    picked.warning = std::move(failure);
  }
  // 6.
  auto stored = install_release(paths, candidate, picked.release);
  if (!stored) return std::unexpected(std::move(stored.error()));
  picked.folder = std::move(*stored);
  return picked;
}

core::TextResult<> verify_official_commit(const core::ProjectRepository& git, const fs::path& research,
                                          const fs::path& folder, const Release& release) {
  // The import has to come first, since the check below looks for the release's commit in this
  // repository.
  if (auto imported = core::project_repository::import_bundle(git, folder / "git" / "project.bundle", release.commit);
      !imported) {
    return imported;
  }
  // Compares the commit with the file digests in the release's manifest. The prefix on failure
  // tells a mismatch from a bundle that could not be imported, whose error is returned as it is.
  if (auto verified =
          core::project_review::verify_pending_restore(git, research, release.commit, release_source_map(release));
      !verified) {
    return std::unexpected(std::string(kOfficialCommitMismatchPrefix) + verified.error());
  }
  return {};
}

core::TextResult<> write_build_manifest(const fs::path& build) {
  // Both page files must be readable before anything is written, so build.json does not appear for
  // a build that lacks its script or style.
  auto assets = studio_server::read_page_assets(build);
  if (!assets) return std::unexpected(std::move(assets.error()));
  // Keys in byte order: "research.css" before "research.js".
  const std::map<std::string, std::string> manifest{{"research.css", base::sha256_hex(assets->style)},
                                                    {"research.js", base::sha256_hex(assets->script)}};
  return core::write_json_atomically(build / "build.json", manifest);
}

core::TextResult<StudioWatchContext> prepare(const core::ResearchPaths& paths,
                                             const std::optional<fs::path>& development,
                                             const fs::path& program_release, const core::ProjectRepository& git) {
  // 1-2.
  if (auto checked = core::reject_reparse_points(paths.research); !checked) return std::unexpected(checked.error());
  for (const fs::path& folder : {core::storage_paths::builds_dir(paths), paths.logs,
                                 core::storage_paths::state_dir(paths), paths.library}) {
    std::error_code error;
    // A folder that already exists is no error, so this runs unchanged on every start.
    fs::create_directories(folder, error);
    if (error) return std::unexpected(error.message());
  }
  // 3-4.
  const fs::path source = development ? *development : paths.research / "source";
  // No git of the studio runs yet: what one killed with an earlier run left locked goes.
  if (auto cleared = core::project_repository::clear_stale_locks(git); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  if (auto cleared = core::project_repository::clear_broken_worktrees(git, paths.research); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  // Nor is a review stored yet: the temporary files of records a kill cut short go.
  core::project_review::clear_leftovers(paths.research);
  // Recovery runs before the switch checkouts are cleared; the other way round, they would be gone
  // by the time an interrupted switch was dealt with.
  if (auto recovered = core::project_repository::recover_switch(git, paths.research, source); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  if (auto cleared = core::project_repository::clear_switch_checkouts(git, paths.research); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  // 5-8.
  auto picked = pick_release(paths, program_release);
  if (!picked) return std::unexpected(std::move(picked.error()));
  // Checked separately from the research folder because a development source may lie elsewhere,
  // and only now because recover_switch has been given this folder above.
  if (auto checked = core::reject_reparse_points(source); !checked) return std::unexpected(checked.error());
  // Verification also imports the commit into the repository, so it must precede adopt_directory,
  // which is given that same commit.
  if (auto verified = verify_official_commit(git, paths.research, picked->folder, picked->release); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  if (auto adopted = core::project_repository::adopt_directory(git, paths.research, picked->release.commit);
      !adopted) {
    return std::unexpected(std::move(adopted.error()));
  }
  // 9.
  core::Active active;
  const fs::path active_file = core::storage_paths::state_dir(paths) / kActiveFile;
  // Anything at that place counts as an earlier run. A damaged file therefore goes to the reading
  // branch and gives an error, and is not overwritten with a fresh state.
  if (!present_at(active_file)) {
    if (auto checked = core::project_files::check_project_manifest(source); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    auto build = cache_folder(core::storage_paths::builds_dir(paths), "bundled-" + picked->release.id);
    if (!build) return std::unexpected(std::move(build.error()));
    // The record needs the name the cache folder really got, which may be shorter than "bundled-"
    // plus the release id.
    const fs::path name = build->filename();
    if (name.empty()) return std::unexpected(std::string(kBuildPathInvalid));
    // The build is copied out of the stored release into a folder of its own, so build.json is
    // written there and the stored release stays as it was.
    auto map = core::project_files::snapshot_directory_all(picked->folder / "build");
    if (!map) return std::unexpected(std::move(map.error()));
    if (auto copied = core::project_files::copy_file_map(picked->folder / "build", *build, *map); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
    if (auto written = write_build_manifest(*build); !written) return std::unexpected(std::move(written.error()));
    active.build = name.string();
    // In development the source is not the release's, so no digest is claimed for it; otherwise
    // the digest is that of the release's source files.
    active.source =
        development ? std::string() : core::project_files::file_map_digest(release_source_map(picked->release));
    active.baseline = picked->release.id;
    // Written last, once the build folder is complete. If an earlier step fails, active.json is
    // still absent and the next start goes through this branch again.
    if (auto written = core::write_json_atomically(active_file, active); !written) {
      return std::unexpected(std::move(written.error()));
    }
  } else {
    // Read here directly and not through read_active_record, because that drops the parser's
    // message and this error includes it.
    auto text = core::project_files::read_source_file(core::storage_paths::state_dir(paths), kActiveFile);
    if (!text) return std::unexpected(std::move(text.error()));
    auto read = core::read_json_text<core::Active>(*text);
    if (!read) return std::unexpected(std::string(kActiveDamagedPrefix) + read.error());
    active = std::move(*read);
  }
  // 10-12.
  if (!identities_sound(active)) return std::unexpected(std::string(kActiveIdentityInvalid));
  // Read again because the release in use need not be the selected one: pick_release may have
  // preferred the program's newer release or fallen back. The context keeps both, and
  // refresh_selected_release compares against them.
  auto selected = read_selected_release(paths.research);
  if (!selected) return std::unexpected(std::move(selected.error()));
  StudioWatchContext context;
  context.paths = paths;
  context.source = source;
  context.release = std::move(picked->release);
  context.active = std::move(active);
  context.git = git;
  context.release_warning = std::move(picked->warning);
  context.selected = std::move(*selected);
  context.development = development.has_value();
  return context;
}

core::TextResult<> refresh_selected_release(StudioWatchContext& context) {
  // 1-2.
  if (context.development) return {};
  auto active = read_active_record(context.paths);
  if (!active) return std::unexpected(std::move(active.error()));
  // Replaced only when the baseline differs. A new build on the same baseline is not picked up
  // here; reload_active does that.
  if (active->baseline != context.active.baseline) context.active = std::move(*active);
  // 3-6.
  auto selected = read_selected_release(context.paths.research);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (!*selected) {
    context.selected.reset();
    return {};
  }
  // An unchanged selection ends here, so repeated refreshes do not read the manifest or touch git.
  if (context.selected == *selected) return {};
  if (**selected == context.release.id) {
    context.selected = *selected;
    return {};
  }
  // 7-9.
  auto folder = core::storage_paths::release_dir(context.paths, **selected);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto release = studio_download::read_release_manifest(*folder);
  if (!release) return std::unexpected(std::move(release.error()));
  // The folder was found by the selected id, but the manifest's own id decides whether this is the
  // release already in use.
  if (release->id == context.release.id) {
    context.selected = *selected;
    return {};
  }
  auto chosen = base::semver::parse(release->version);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto current = base::semver::parse(context.release.version);
  if (!current) return std::unexpected(std::move(current.error()));
  // Only a strictly newer release is taken: with 1.3.0 in use, 1.4.0 replaces it, while 1.2.0 is
  // merely noted as the selection and 1.3.0 stays.
  if (base::semver::compare(*chosen, *current) > 0) {
    // On failure neither the release nor the selection in the context has changed, so the next
    // refresh sees the selection as new and tries again.
    if (auto verified = verify_official_commit(context.git, context.paths.research, *folder, *release); !verified) {
      return verified;
    }
    context.release = std::move(*release);
  }
  context.selected = *selected;
  return {};
}

core::TextResult<std::optional<std::string>> read_selected_release(const fs::path& research) {
  const fs::path state = research / "state";
  // 1. Absent, a folder, a link or unreadable metadata: no selection.
  struct stat file {};
  if (::lstat((state / kSelectionFile).c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  // 2-3.
  auto text = core::project_files::read_source_file(state, kSelectionFile);
  // A file that is there but cannot be read is an error and stays in place; only readable content
  // that is no release id is set aside below.
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = core::read_json_text<std::string>(*text);
  // 4.
  const bool hexadecimal = id && std::all_of(id->begin(), id->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // The length test is needed beside the digit test: "abc" is all hexadecimal but too short, and
  // an empty text would pass all_of. Upper and lower case are both accepted.
  if (!id || id->size() != 64 || !hexadecimal) {
    // A selection that names no release is no choice: it goes aside and the program's or the
    // active release stays in use; the next check offers the newer release again, and its
    // download, already stored, selects it anew.
    if (auto moved = core::set_aside_unreadable(state / kSelectionFile); !moved) {
      return std::unexpected(std::string(kSelectionInvalid));
    }
    return std::nullopt;
  }
  return std::optional<std::string>(std::move(*id));
}

// Takes the record whatever changed in it, unlike refresh_selected_release. On failure the context
// keeps the record it had.
core::TextResult<> reload_active(StudioWatchContext& context) {
  auto active = read_active_record(context.paths);
  if (!active) return std::unexpected(std::move(active.error()));
  context.active = std::move(*active);
  return {};
}

core::TextResult<> activate_build(StudioWatchContext& context, std::string_view build, std::string_view source) {
  // The baseline carries over and the build in use becomes the previous one: with A active,
  // activating B records B with A as previous. Only one step back is kept, so the earlier previous
  // build is dropped.
  core::Active next{std::string(build), std::string(source), context.active.baseline, context.active.build};
  const fs::path target = core::storage_paths::state_dir(context.paths) / kActiveFile;
  // The file is written before the context changes; if the write fails, both still name the old
  // build.
  if (auto written = core::write_json_atomically(target, next); !written) return written;
  context.active = std::move(next);
  return {};
}

}  // namespace kestrova::desktop::studio::studio_activation
