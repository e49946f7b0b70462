#pragma once

// A research project laid out as the studio's setup leaves one: the
// profile's bare repository from managed_git, the fixture research package
// committed on refs/heads/account, its work tree "source" under the research
// root as the active source, and state/active.json naming the build made
// from it. A runtime with the managed tools (with_project_tools) also gets
// the library folder and the suite's prepared environment standing in for
// the source's own.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "research_service_testing.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::runtime::research_testing {

struct LaidOutProject {
  std::filesystem::path source;  // the work tree, the active source
  std::string commit;            // the head of refs/heads/account
};

// The build name state/active.json carries.
inline constexpr std::string_view kLaidOutBuild = "fixture1";

// The managed tools with a configured git, and no development source.
inline ProfileConfig with_project_tools(ProfileConfig config, std::filesystem::path git = "/usr/bin/git") {
  config = with_package(std::move(config));
  config.research_source_path.reset();
  config.private_git_path = std::move(git);
  return config;
}

// Lays the project out in the runtime's research root; the runtime needs a
// managed git (ProfileConfig::private_git_path) and no development source.
// Throws std::runtime_error with the failing step's text.
inline LaidOutProject lay_out_project(ProfileRuntime& runtime) {
  namespace fs = std::filesystem;
  auto check = [](const core::TextResult<>& done, std::string_view step) {
    if (!done) throw std::runtime_error(std::string(step) + ": " + done.error());
  };
  auto repository = runtime.managed_git();
  if (!repository) throw std::runtime_error("managed git: " + repository.error());
  const auto paths = research_paths(runtime);

  const fs::path staging = runtime.config().temp_dir / ("project-" + base::new_uuid_v4());
  test_support::research_package::copy_source(staging);
  auto commit = core::project_repository::commit_snapshot(*repository, staging, std::nullopt,
                                                          core::project_repository::kAccountBranch);
  fs::remove_all(staging);
  if (!commit) throw std::runtime_error("commit: " + commit.error());
  check(core::project_repository::adopt_directory(*repository, paths.research, *commit), "work tree");

  const fs::path source = paths.research / "source";
  auto files = core::project_files::snapshot_directory(source);
  if (!files) throw std::runtime_error("snapshot: " + files.error());
  const core::Active active{std::string(kLaidOutBuild), core::project_files::file_map_digest(*files), *commit,
                            std::nullopt};
  fs::create_directories(paths.research / "state");
  check(core::write_json_atomically(paths.research / core::project_repository::kActiveStateFile, active.to_value()),
        "active state");
  if (runtime.config().managed_python) {
    fs::create_directories(paths.library);
    link_prepared_environment(runtime, source);
  }
  return {source, *commit};
}

}  // namespace kestrova::runtime::research_testing
