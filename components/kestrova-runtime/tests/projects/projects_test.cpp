// Project folder checks against the application's own data, on real folders.

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/runtime/projects/projects.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;

class ProjectFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ProfileRuntime::open(runtime_testing::account_config(data.path()), runtime_testing::provider_list(),
                                       doubles.table(loop));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
  }
  profiles_testing::TempDir data;
  profiles_testing::TempDir outside;
  runtime_testing::Loop loop;
  runtime_testing::Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
};

TEST_F(ProjectFolders, FoldersTouchingTheDataRootOrReachedThroughALinkAreRefused) {
  const fs::path project = outside.path() / "project";
  fs::create_directories(project / "src");
  fs::create_directory_symlink(project, outside.path() / "linked");
  fs::create_directories(data.path() / "profile" / "research");
  const std::string refused = "项目文件夹不能包含应用内部数据目录";
  struct Case {
    fs::path folder;
    std::string error;  // empty: accepted
  } cases[] = {
      {project, ""},
      {project / "src", ""},
      {data.path(), refused},
      {data.path() / "profile" / "research", refused},
      {data.path().parent_path(), refused},
      {outside.path() / "linked" / "src", "研究目录不支持符号链接或目录联接"},
  };
  for (const auto& c : cases) {
    auto checked = projects::resolve_directories(*runtime, {c.folder.string()});
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.folder << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.folder;
      EXPECT_EQ(checked.error(), c.error) << c.folder;
    }
  }
  // A name that only starts like the data root is another folder.
  const fs::path sibling = data.path().string() + "-sibling";
  fs::create_directories(sibling);
  EXPECT_TRUE(projects::resolve_directories(*runtime, {sibling.string()}));
  fs::remove_all(sibling);

  // The first refusal of the list ends it; a folder that is gone gives the
  // system's text.
  auto gone = projects::resolve_directories(*runtime, {project.string(), (outside.path() / "gone").string()});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error(), refused);
  EXPECT_TRUE(projects::resolve_directories(*runtime, {}));
}

}  // namespace
}  // namespace kestrova::runtime
