// Saving and loading workspace projects, the folders of a run and the
// project text of a turn, on a real store and real folders.

#include <gtest/gtest.h>

#include "../conversation/conversation_testing.hpp"
#include "../profiles/profiles_testing.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/projects/projects.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;

// Drives projects through save, load and submitted runs, then checks the folder list a run gets
// back and the text built from such a list. The fixture adds a temporary folder apart from the
// application's data, because project folders inside that data are refused. Runs reach their
// folders through the workspace id set on the request.
class ProjectOperations : public conversation_testing::ConversationTest {
 protected:
  profiles_testing::TempDir outside;
};

TEST_F(ProjectOperations, ASavedProjectLoadsAndItsRunsCarryTheirFoldersUntilOneIsDeleted) {
  const fs::path main = outside.path() / "main";
  const fs::path extra = outside.path() / "extra";
  fs::create_directories(main);
  fs::create_directories(extra);
  auto id = projects::save_project(*runtime, std::nullopt, "均线研究", {main.string(), extra.string()});
  ASSERT_TRUE(id) << id.error();
  auto loaded = projects::load_project(*runtime, *id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->name, "均线研究");
  EXPECT_EQ(loaded->directories, (std::vector<std::string>{main.string(), extra.string()}));

  core::ComposerRequest r = request(std::nullopt);
  r.workspace_id = *id;
  auto run = submission::submit(*runtime, r);
  ASSERT_TRUE(run) << run.error();
  // The comparison holds only if the call succeeded and gave the same folders in the same order;
  // the first is the main one.
  EXPECT_EQ(projects::run_project_directories(*runtime, *run), loaded->directories);

  // The folders are checked when they are asked for, not just at submission. One missing folder
  // fails the whole answer, even though the main folder is still there.
  fs::remove_all(extra);
  auto gone = projects::run_project_directories(*runtime, *run);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(ProjectOperations, SavingDuringAModelTestOrOverTheDataFolderChangesNothing) {
  const fs::path main = outside.path() / "main";
  fs::create_directories(main);
  // Comparing counts before and after leaves room for workspaces the store already holds.
  const auto workspaces = number("SELECT count(*) FROM workspaces");
  set_busy("模型配置正在测试，请等待完成或取消测试后发送");
  auto busy = projects::save_project(*runtime, std::nullopt, "研究", {main.string()});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "模型配置正在测试，请等待完成或取消测试后发送");
  // The busy state has to be cleared first, or the next save would be refused for that reason and
  // the folder check would go untested.
  set_busy(std::nullopt);
  auto inside = projects::save_project(*runtime, std::nullopt, "研究", {config().profile_dir.string()});
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), "项目文件夹不能包含应用内部数据目录");
  EXPECT_EQ(number("SELECT count(*) FROM workspaces"), workspaces);
}

// The C++ literal "C:\\data\\b" is the path C:\data\b, which JSON writes as C:\\data\\b, hence
// four backslashes in the expected literal. Chinese characters stay as they are, and no space
// follows the comma.
TEST(ProjectContextText, FoldersFollowTheLastColonAsCompactJsonWithBackslashesDoubled) {
  EXPECT_EQ(projects::run_context_text({"/home/研究/a", "C:\\data\\b"}),
            "# 项目环境\n\n"
            "当前 cwd 是用户选择的主要项目目录，目录清单中的其他文件夹也可使用。同项目会话共享文件，先了解相关代码并保留已有修改。"
            "依赖和验证方法按项目约定；产物放在项目内，交付实际路径与验证结果。\n\n"
            "项目目录（JSON 路径数据，第一项为主要目录）：[\"/home/研究/a\",\"C:\\\\data\\\\b\"]");
}

}  // namespace
}  // namespace kestrova::runtime
