#include "kestrova/runtime/projects/project_build.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/locks.hpp"
#include "kestrova/runtime/profiles/log_file.hpp"
#include "projects/build_work.hpp"

namespace kestrova::runtime::project_build {

namespace fs = std::filesystem;
namespace project_files = core::project_files;
using research_build::on_workers;

namespace {

constexpr std::string_view kStampPath = "node_modules/.kestrova-research-lock";
constexpr std::string_view kBuildLockName = ".build.lock";

std::unexpected<ResearchBuildError> other(std::string message) {
  return std::unexpected(ResearchBuildError::other(std::move(message)));
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_if_possible(const fs::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::nullopt;
  auto bytes = file->read_to_end();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The fingerprint a build directory says it was made from; none when it
// cannot be read or is not a JSON string (an incomplete build).
std::optional<std::string> recorded_fingerprint(const fs::path& build) {
  auto bytes = read_if_possible(build / "frontend-source.json");
  if (!bytes) return std::nullopt;
  auto text = core::read_json_text<std::string>(*bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The file map of an earlier build when its files still hash to it.
TextResult<FileMap> verified_map(const fs::path& build) {
  auto bytes = project_files::read_source_file(build, "build.json");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto map = core::read_json_text<FileMap>(*bytes);
  if (!map) return std::unexpected(std::move(map.error()));
  for (const auto& [name, digest] : *map) {
    auto content = project_files::read_source_file(build, name);
    if (!content) return std::unexpected(std::move(content.error()));
    if (base::sha256_hex(*content) != digest) {
      return std::unexpected(std::string(project_files::kChangedWhileCopyingMessage));
    }
  }
  return std::move(*map);
}

// A build directory's two records, the fingerprint last.
TextResult<> write_build_records(const fs::path& build, const FileMap& map, const std::string& fingerprint) {
  if (auto written = core::write_json_atomically(build / "build.json", map); !written) return written;
  return core::write_json_atomically(build / "frontend-source.json", fingerprint);
}

TextResult<core::CacheLease> new_build_directory(const fs::path& cache_root) {
  return core::storage_paths::ensure_cache_directory(cache_root / "builds", base::new_uuid_v4(), false);
}

// Steps 1-4: the log line, the manifest, the fingerprint and a reusable build.
struct Surveyed {
  std::string fingerprint;
  std::optional<fs::path> reused;
};

TextResult<Surveyed> survey(const FrontendBuild& build) {
  if (auto logged = log_file::append(build.log, kBuildLine); !logged) return std::unexpected(logged.error());
  if (auto checked = project_files::check_project_manifest(build.source); !checked) {
    return std::unexpected(checked.error());
  }
  auto fingerprint = frontend_fingerprint(build.source);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  auto reused = reuse_verified_build(build.cache_root, *fingerprint);
  if (!reused) return std::unexpected(std::move(reused.error()));
  if (*reused) {
    if (auto logged = log_file::append(build.log, kReusedLine); !logged) return std::unexpected(logged.error());
  }
  return Surveyed{std::move(*fingerprint), std::move(*reused)};
}

// What a fresh build holds from step 6 to its end: the fingerprint's source
// directory F and its build lock, the dependency stamp it must reach, and
// whether npm must install first.
struct Workspace {
  core::CacheLease source;
  platform::File lock;
  fs::path frontend;  // W
  std::string stamp;  // L
  bool install = false;
};

// Steps 6-8.2 under F's build lock, which is waited for here; a build that
// another holder of the lock completed meanwhile is reused instead. The lock
// is held until the build ends: two builds of one fingerprint share F's
// source copy and node_modules, and without it one would recycle and copy
// the source, or run "npm ci" (which first deletes node_modules), under the
// other's type check or bundle, failing it or bundling a half-copied tree.
TextResult<std::variant<Workspace, fs::path>> prepare_workspace(const FrontendBuild& build,
                                                                const std::string& fingerprint) {
  auto source = core::storage_paths::ensure_cache_directory(build.cache_root / "frontends", fingerprint, false);
  if (!source) return std::unexpected(std::move(source.error()));
  const fs::path area = source->path();
  auto lock = platform::File::open_or_create(area / kBuildLockName);
  if (!lock) return std::unexpected(core::describe_error(lock.error()));
  if (auto locked = platform::lock_file(*lock, platform::LockKind::exclusive, platform::LockWait::block); !locked) {
    return std::unexpected(core::describe_error(locked.error()));
  }
  auto reused = reuse_verified_build(build.cache_root, fingerprint);
  if (!reused) return std::unexpected(std::move(reused.error()));
  if (*reused) {
    if (auto logged = log_file::append(build.log, kReusedLine); !logged) return std::unexpected(logged.error());
    return std::move(**reused);
  }

  // 7. The source copy, made again unless it was completed.
  const fs::path copy = area / "source";
  std::error_code error;
  if (!fs::is_regular_file(area / "source-ready.json", error)) {
    if (auto recycled = core::project_cleanup::recycle_path(area, copy); !recycled) {
      return std::unexpected(recycled.error());
    }
    auto snapshot = project_files::snapshot_directory(build.source);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (auto copied = project_files::copy_file_map(build.source, copy, *snapshot); !copied) {
      return std::unexpected(copied.error());
    }
    if (auto ready = core::write_json_atomically(area / "source-ready.json", fingerprint); !ready) {
      return std::unexpected(ready.error());
    }
  }

  // 8.1-8.2. The dependencies' stamp, compared byte for byte.
  Workspace workspace{std::move(*source), std::move(*lock), copy / "frontend", {}, false};
  auto package = project_files::read_source_file(workspace.frontend, "package.json");
  if (!package) return std::unexpected(std::move(package.error()));
  auto package_lock = project_files::read_source_file(workspace.frontend, "package-lock.json");
  if (!package_lock) return std::unexpected(std::move(package_lock.error()));
  workspace.stamp = base::sha256_hex(*package + *package_lock);
  workspace.install = read_if_possible(workspace.frontend / kStampPath) != workspace.stamp;
  return workspace;
}

// Step 12: the bundle moved from O into B with its records.
TextResult<> complete_build(const fs::path& build, const std::string& fingerprint) {
  const fs::path output = build / "output";
  FileMap map;
  for (std::string_view name : {"research.css", "research.js"}) {
    auto bytes = project_files::read_source_file(output, name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    map.emplace(std::string(name), base::sha256_hex(*bytes));
  }
  if (auto copied = project_files::copy_file_map(output, build, map); !copied) return copied;
  if (auto recycled = core::project_cleanup::recycle_path(build, output); !recycled) return recycled;
  return write_build_records(build, map, fingerprint);
}

// Steps 8.3-13 in the prepared workspace.
base::Awaitable<BuildResult<fs::path>> fresh_build(research_build::BuildHost host, FrontendBuild build, fs::path node,
                                                   fs::path npm, std::string fingerprint,
                                                   std::shared_ptr<Workspace> workspace) {
  // Each command is made before it is awaited: this compiler mistakes string literals inside an
  // awaited expression.
  const auto child = [&](std::vector<std::string> arguments) {
    return research_build::BuildChild{node,           workspace->frontend, std::move(arguments), build.log,
                                      build.cache_root, std::nullopt,      build.offline};
  };
  // 8.3-8.5. Every failure of the dependencies is reported as Other.
  if (workspace->install) {
    auto install = child({npm.string(), "ci", "--ignore-scripts", "--no-audit", "--no-fund"});
    auto installed = co_await research_build::child_environment(host, std::move(install));
    if (!installed) co_return other(std::move(installed.error().message));
    auto write_stamp = [workspace] {
      return project_files::write_source_file(workspace->frontend, kStampPath, workspace->stamp);
    };
    auto stamped = co_await on_workers(host, std::move(write_stamp));
    if (!stamped) co_return other(std::move(stamped.error()));
  }

  // 9. The type check, its failure as the child reported it.
  auto type_check = child({"node_modules/typescript/bin/tsc", "--noEmit"});
  auto checked = co_await research_build::child_environment(host, std::move(type_check));
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  // 10-11. The build directory and the bundle.
  auto make_directory = [root = build.cache_root] { return new_build_directory(root); };
  auto directory = co_await on_workers(host, std::move(make_directory));
  if (!directory) co_return other(std::move(directory.error()));
  auto lease = std::make_shared<core::CacheLease>(std::move(*directory));
  const fs::path target = lease->path();
  auto bundle = child({"node_modules/vite/bin/vite.js", "build", "--config", "vite.desktop.config.ts", "--outDir",
                       (target / "output").string(), "--emptyOutDir"});
  auto bundled = co_await research_build::child_environment(host, std::move(bundle));
  if (!bundled) {
    auto let_go = [lease] { lease->release(); };
    co_await on_workers(host, std::move(let_go));
    co_return std::unexpected(std::move(bundled.error()));
  }

  // 12-13.
  auto complete = [lease, fingerprint] {
    auto done = complete_build(lease->path(), fingerprint);
    lease->release();
    return done;
  };
  auto completed = co_await on_workers(host, std::move(complete));
  if (!completed) co_return other(std::move(completed.error()));
  co_return target;
}

}  // namespace

FileMap frontend_source_entries(const FileMap& entries) {
  FileMap kept;
  for (const auto& [path, digest] : entries) {
    if (path == "project.json" || path.starts_with("frontend/")) kept.emplace(path, digest);
  }
  return kept;
}

TextResult<std::string> frontend_fingerprint(const fs::path& source) {
  auto snapshot = project_files::snapshot_directory(source);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return project_files::file_map_digest(frontend_source_entries(*snapshot));
}

TextResult<std::optional<fs::path>> reuse_verified_build(const fs::path& cache_root, std::string_view fingerprint) {
  const fs::path builds = cache_root / "builds";
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(builds, error))) return std::nullopt;
  fs::directory_iterator entries(builds, error);
  if (error) return std::unexpected(core::describe_error(error));
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(core::describe_error(error));
    const fs::path earlier = entries->path();
    if (recorded_fingerprint(earlier) != fingerprint) continue;

    // Held while it is checked and copied, which refreshes its last use. The
    // first match decides: one that no longer verifies fails the reuse.
    auto held = core::storage_paths::ensure_cache_path(earlier);
    if (!held) return std::unexpected(std::move(held.error()));
    auto map = verified_map(earlier);
    if (!map) return std::unexpected(std::move(map.error()));
    auto fresh = new_build_directory(cache_root);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (auto copied = project_files::copy_file_map(earlier, fresh->path(), *map); !copied) {
      return std::unexpected(copied.error());
    }
    if (auto written = write_build_records(fresh->path(), *map, std::string(fingerprint)); !written) {
      return std::unexpected(written.error());
    }
    return fresh->path();
  }
  if (error) return std::unexpected(core::describe_error(error));
  return std::nullopt;
}

base::Awaitable<BuildResult<fs::path>> build_research_frontend(research_build::BuildHost host, FrontendBuild build) {
  // 1-4.
  auto look = [build] { return survey(build); };
  auto surveyed = co_await on_workers(host, std::move(look));
  if (!surveyed) co_return other(std::move(surveyed.error()));
  if (surveyed->reused) co_return std::move(*surveyed->reused);

  // 5. Past here the managed Node is needed.
  if (!build.node) co_return other(std::string(kNoNodeMessage));
  const fs::path node = *build.node;
  if (node.parent_path().empty()) co_return other(std::string(kInvalidNodeMessage));
  // A configured path whose file is missing is no managed Node either.
  auto look_for_node = [node] { return research_build::tool_present(node); };
  if (!co_await on_workers(host, std::move(look_for_node))) co_return other(std::string(kNoNodeMessage));
  const fs::path npm = node.parent_path().parent_path() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";

  // 6-8.2, under the fingerprint's build lock.
  auto prepare = [build, fingerprint = surveyed->fingerprint] {
    return prepare_workspace(build, fingerprint);
  };
  auto prepared = co_await on_workers(host, std::move(prepare));
  if (!prepared) co_return other(std::move(prepared.error()));
  if (auto* reused = std::get_if<fs::path>(&*prepared)) co_return std::move(*reused);
  auto workspace = std::make_shared<Workspace>(std::move(std::get<Workspace>(*prepared)));
  auto outcome = co_await fresh_build(host, build, node, npm, surveyed->fingerprint, workspace);
  // F and its lock are let go on the workers, however the build ended.
  auto let_go_source = [workspace] {
    workspace->source.release();
    workspace->lock.close();
  };
  co_await on_workers(host, std::move(let_go_source));
  co_return outcome;
}

}  // namespace kestrova::runtime::project_build
