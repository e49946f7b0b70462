#pragma once

// A research project laid out as the studio's setup leaves one: the fixture
// research package's source in "research/source", committed on
// "refs/heads/account" of the account's repository (ProfileRuntime::
// managed_git, made bare on first use), that folder the active source with
// its "state/active.json", the library folder, and the suite's prepared
// environment standing in for the source's own.
//
// The runtime needs a configured git (ProfileConfig::private_git_path), the
// managed Python and uv (with_package), and no development source override,
// so that "research/source" is the source in use.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "research_service_testing.hpp"

namespace kestrova::runtime::research_testing {

struct ResearchProject {
  std::filesystem::path source;  // "research/source", the active source
  std::string commit;            // the head of refs/heads/account
};

// The managed tools with a configured git, and no development source.
inline ProfileConfig with_project_tools(ProfileConfig config, std::filesystem::path git = "/usr/bin/git") {
  config = with_package(std::move(config));
  config.research_source_path.reset();
  config.private_git_path = std::move(git);
  return config;
}

// Lays the project out; fails the test (and answers an empty commit) when a
// step fails.
inline ResearchProject lay_out_project(ProfileRuntime& runtime) {
  namespace fs = std::filesystem;
  const auto paths = research_paths(runtime);
  ResearchProject project{paths.research / "source", {}};
  auto repository = runtime.managed_git();
  EXPECT_TRUE(repository) << (repository ? "" : repository.error());
  if (!repository) return project;
  test_support::research_package::copy_source(project.source);
  auto commit = core::project_repository::commit_snapshot(*repository, project.source, std::nullopt,
                                                          "refs/heads/account");
  EXPECT_TRUE(commit) << (commit ? "" : commit.error());
  if (!commit) return project;
  project.commit = *commit;
  auto files = core::project_files::snapshot_directory(project.source);
  EXPECT_TRUE(files) << (files ? "" : files.error());
  if (!files) return project;
  fs::create_directories(paths.research / "state");
  const core::Active active{"build-1", core::project_files::file_map_digest(*files), project.commit, std::nullopt};
  auto written = core::write_json_atomically(paths.research / core::project_repository::kActiveStateFile, active);
  EXPECT_TRUE(written) << (written ? "" : written.error());
  fs::create_directories(paths.library);
  link_prepared_environment(runtime, project.source);
  return project;
}

}  // namespace kestrova::runtime::research_testing
