// The candidate checks as the research activation reaches them: through the
// runtime's table of required functions, with the runtime's own tools.

#include <gtest/gtest.h>

#include <fstream>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/runtime/projects/project_build.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, as opening a stream for writing does not.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CandidateChecks, TheTableReachesTheChecksWithTheRuntimesManagedNode) {
  profiles_testing::TempDir data;
  const fs::path source = data.path() / "candidate";
  write(source / "project.json", R"({"host_protocol": 2, "bundle_schema": 1})");
  // Placeholder contents are enough, because both cases end at the question of Node before these
  // files are used.
  for (std::string_view file : {"frontend/package.json", "frontend/package-lock.json", "frontend/vite.desktop.config.ts",
                                "backend/pyproject.toml", "backend/uv.lock"}) {
    write(source / file, "{}");
  }
  runtime_testing::Loop loop;
  runtime_testing::Doubles doubles;
  struct Case {
    std::optional<fs::path> node;
    std::string_view message;
  };
  // No configured path gives the message for a missing Node; the bare name "node", which is not a
  // full path, gives the one for an invalid path.
  for (const Case& c : {Case{std::nullopt, project_build::kNoNodeMessage}, Case{"node", project_build::kInvalidNodeMessage}}) {
    ProfileConfig config = runtime_testing::account_config(data.path(), c.node ? "with-node" : "without-node");
    config.managed_tool_companion_path = c.node;
    auto opened = ProfileRuntime::open(config, runtime_testing::provider_list(), doubles.table(loop));
    // Opening succeeds with either setting; a bad Node path shows up once a check is run.
    ASSERT_TRUE(opened) << opened.error();
    std::shared_ptr<ProfileRuntime> runtime = *opened;
    const fs::path log = config.log_dir / "research" / "check.log";
    fs::create_directories(log.parent_path());
    auto checked = loop.run(runtime->functions().run_candidate_checks(runtime, source, log));
    EXPECT_EQ(checked, BuildResult<fs::path>(std::unexpected(ResearchBuildError::other(std::string(c.message)))));
    // The log holds the build line and nothing after it, so the check reached the front-end build
    // and stopped there before any tool wrote output.
    EXPECT_EQ(profiles_testing::read_file(log), project_build::kBuildLine);
  }
}

}  // namespace
}  // namespace kestrova::runtime
