// Project folder checks against the application's own data, on real folders.

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/runtime/projects/projects.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;

// Opens a runtime on a temporary data root and tries folders inside it, around it, beside it and
// behind links. The same fixture serves the folder checks, the saving and opening of workspaces
// and the folders of conversations. Links are treated differently along the way:
// resolve_directories and ensure_no_links refuse a link anywhere in the path, while saving and
// opening a workspace follow links above the folder and refuse one only at the folder itself.
class ProjectFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ProfileRuntime::open(runtime_testing::account_config(data.path()), runtime_testing::provider_list(),
                                       doubles.table(loop));
    // A fatal failure here makes GoogleTest skip the test body, so no test uses an empty runtime.
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
  }
  profiles_testing::TempDir data;
  profiles_testing::TempDir outside;
  runtime_testing::Loop loop;
  runtime_testing::Doubles doubles;
  // Declared last so that this pointer is released before the doubles, the loop and the folders
  // the runtime was opened with.
  std::shared_ptr<ProfileRuntime> runtime;
};

TEST_F(ProjectFolders, FoldersTouchingTheDataRootOrReachedThroughALinkAreRefused) {
  const fs::path project = outside.path() / "project";
  fs::create_directories(project / "src");
  fs::create_directory_symlink(project, outside.path() / "linked");
  // The folder has to exist, so that its refusal is about where it lies and not about it being
  // missing.
  fs::create_directories(data.path() / "profile" / "research");
  const std::string refused = "项目文件夹不能包含应用内部数据目录";
  // The parent of the data root gets the same refusal as a folder inside it, since a project there
  // would contain the application's data.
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
  // The sibling lies next to the temporary folder, not in it, so the test removes it itself.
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

namespace kestrova::runtime {
namespace {

TEST_F(ProjectFolders, TheLinkGuardRefusesALinkedAncestorAndAPathThatIsMissing) {
  const fs::path real = outside.path() / "real";
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, outside.path() / "junction");
  EXPECT_TRUE(ensure_no_links(real / "inner"));
  // `inner` is an ordinary folder here; the link is one level above it, so checking the last
  // component alone would let it through.
  EXPECT_EQ(ensure_no_links(outside.path() / "junction" / "inner").error(), "研究目录不支持符号链接或目录联接");
  EXPECT_EQ(ensure_no_links(outside.path() / "junction").error(), "研究目录不支持符号链接或目录联接");
  EXPECT_EQ(ensure_no_links(real / "missing").error(), "No such file or directory (os error 2)");
  // The guard for folders made after it passes over what is missing.
  EXPECT_TRUE(ensure_no_links_of_existing(real / "missing" / "deeper"));
  // The last part is missing, but the link above it exists and is still refused. Passing over
  // missing parts does not end the check of the others.
  EXPECT_FALSE(ensure_no_links_of_existing(outside.path() / "junction" / "missing"));
}

TEST_F(ProjectFolders, AWorkspaceOpensItsFirstFolderOrTheConversationsFolderAndMakesIt) {
  // Without project folders: the profile's conversations folder, made.
  auto plain = workspace_paths::open_directory(*runtime, std::nullopt, "workspace-default");
  ASSERT_TRUE(plain) << plain.error();
  // The conversations folder was not made by the test, so opening the workspace must have created
  // it.
  EXPECT_EQ(*plain, data.path() / "profile" / "conversations");
  EXPECT_TRUE(fs::is_directory(*plain));

  const fs::path project = outside.path() / "project";
  fs::create_directories(project);
  auto saved = projects::save_project(*runtime, std::nullopt, "项目", {project.string()});
  ASSERT_TRUE(saved) << saved.error();
  auto opened = workspace_paths::open_directory(*runtime, std::string(), *saved);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, project);

  // Writes the folder straight into the store, because save_project would resolve or refuse these
  // paths before they were recorded. An UPDATE that matches no row is no error, so the workspace
  // must have been saved first.
  const auto store_folder = [&](const fs::path& folder) {
    return runtime->with_store([&](core::Store& store) -> core::StoreResult<void> {
      auto updated = store.connection().execute("UPDATE workspace_directories SET directories=?1 WHERE workspace_id=?2",
                                                nlohmann::json::array({folder.string()}).dump(), *saved);
      if (!updated) return std::unexpected(updated.error());
      return {};
    });
  };
  // A folder recorded through a link above it (a home folder moved to another disk and linked)
  // opens where it really is; a folder that has become a link itself is refused, also when it is
  // reached through a link.
  fs::create_directories(outside.path() / "target" / "work");
  fs::create_directory_symlink(outside.path() / "target", outside.path() / "via-link");
  fs::create_directory_symlink(outside.path() / "target" / "work", outside.path() / "target" / "shortcut");
  ASSERT_TRUE(store_folder(outside.path() / "via-link" / "work"));
  auto through = workspace_paths::open_directory(*runtime, std::nullopt, *saved);
  ASSERT_TRUE(through) << through.error();
  // via-link points to target, so via-link/work comes back as target/work, the path without the
  // link.
  EXPECT_EQ(*through, outside.path() / "target" / "work");
  // The first path is a link itself. The second goes through that link and ends at another, so
  // following the links above must not hide that the folder is one too.
  for (const fs::path& linked : {outside.path() / "via-link", outside.path() / "via-link" / "shortcut"}) {
    ASSERT_TRUE(store_folder(linked));
    EXPECT_EQ(workspace_paths::open_directory(*runtime, std::nullopt, *saved).error(), "研究目录不支持符号链接或目录联接")
        << linked;
  }
  // A folder that does not exist yet below an ordinary one is made.
  ASSERT_TRUE(store_folder(project / "new" / "deeper"));
  auto made = workspace_paths::open_directory(*runtime, std::nullopt, *saved);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(project / "new" / "deeper"));
  // An unknown workspace id gives an error and does not fall back to the conversations folder.
  EXPECT_EQ(workspace_paths::open_directory(*runtime, std::nullopt, "no-such-workspace").error().empty(), false);
}

TEST_F(ProjectFolders, AProjectFolderBelowALinkedHomeIsSavedAndOpensWhereItIs) {
  const fs::path disk = outside.path() / "disk";
  fs::create_directories(disk / "user" / "research");
  fs::create_directory_symlink(disk / "user", outside.path() / "home");
  fs::create_directory_symlink(disk / "user" / "research", disk / "user" / "shortcut");
  // `home` links to disk/user, so the chosen home/research is really disk/user/research. That real
  // path is what gets stored and later opened.
  const fs::path chosen = outside.path() / "home" / "research";
  auto saved = projects::save_project(*runtime, std::nullopt, "项目", {chosen.string()});
  ASSERT_TRUE(saved) << saved.error();
  auto project = projects::load_project(*runtime, *saved);
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->directories, std::vector<std::string>{(disk / "user" / "research").string()});
  auto opened = workspace_paths::open_directory(*runtime, std::nullopt, *saved);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, disk / "user" / "research");
  // The folder chosen is itself a link: refused, however it is reached.
  for (const fs::path& link : {disk / "user" / "shortcut", outside.path() / "home" / "shortcut"}) {
    auto refused = projects::save_project(*runtime, std::nullopt, "项目", {link.string()});
    ASSERT_FALSE(refused) << link;
    EXPECT_EQ(refused.error(), "项目文件夹不支持链接或目录联接") << link;
  }
}

TEST_F(ProjectFolders, AConversationFolderNeedsAValidIdentity) {
  auto folder = duplicate_thread::conversation_dir(*runtime, "thread-1");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->parent_path(), data.path() / "profile" / "conversations");
  // The slash would turn one identity into two folder levels, so the result would no longer be a
  // direct child of the conversations folder.
  EXPECT_EQ(duplicate_thread::conversation_dir(*runtime, "bad/identity").error(), "目录身份无效");
}

}  // namespace
}  // namespace kestrova::runtime
