/*
 * Checks how a workspace's list of project folders is validated, stored and read back for the
 * workspace, its threads and its runs. Saving works on real folders in a temporary tree, because
 * links, letter case and canonical paths matter to the outcome. The list is stored as JSON text,
 * which some tests overwrite by SQL to see how the readers treat older or malformed lists. A save
 * is refused while a run of the same workspace is active.
 */
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/migrations.hpp>
#include <kestrova/core/projects.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_int;
using std::filesystem::path;

class ProjectsTest : public ::testing::Test {
 protected:
  // Stays first because store and db below refer into it and are initialised in this order.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
  testing::TempDir tree_dir;
  // Canonical already, so that only the links a test makes are on the way.
  const path tree = std::filesystem::canonical(tree_dir.path());

  void SetUp() override {
    // Seventeen is one more than a project may have, so the tests can use both the largest
    // accepted list and the first one refused.
    for (int i = 1; i <= 17; ++i) std::filesystem::create_directory(folder(i));
  }

  path folder(int i) const { return tree / ("f" + std::to_string(i)); }
  std::vector<path> folders(int count) const {
    std::vector<path> out;
    for (int i = 1; i <= count; ++i) out.push_back(folder(i));
    return out;
  }
  std::vector<std::string> texts(const std::vector<path>& paths) const {
    std::vector<std::string> out;
    for (const path& p : paths) out.push_back(p.string());
    return out;
  }
  std::int64_t revision() { return ok(store.metadata_revision()); }
  // Adds a workspace without a folder list, as opposed to one made by save_workspace_project. The
  // fixed name and time make it easy to recognise.
  void insert_workspace(std::string_view id) {
    ok(db.execute("INSERT INTO workspaces(id,name,created_at) VALUES(?1,'旧名',7)", id));
  }
};

TEST_F(ProjectsTest, FoldersThatAreNotPlainLocalFoldersAreRefused) {
  // These are two separate folders where the file system tells case apart, yet a project may not
  // hold both. Creating the second would not give a separate folder on a system that ignores case.
  std::filesystem::create_directory(tree / "Data");
  std::filesystem::create_directory(tree / "data");
  std::filesystem::create_directory_symlink(folder(1), tree / "link");
  std::filesystem::create_directory(folder(1) / "sub");
  // Makes f1/inner a link to f2, which can also be reached as link/inner, with a link on the way
  // and another at the end.
  std::filesystem::create_directory_symlink(folder(2), folder(1) / "inner");
  std::ofstream(tree / "file.txt") << "x";
  // The two bytes are not valid UTF-8, so the folder exists but its path cannot be stored as text.
  std::filesystem::create_directory(tree / "\xff\xfe");

  struct Case {
    std::string_view name;
    std::vector<path> folders;
    std::string error;
  };
  // Duplicates are found after the paths are resolved: f2/../f1 is f1 again. A trailing slash does
  // not hide a link either, although such a path would normally be followed to the folder behind
  // it.
  const Case cases[] = {
      {"none", {}, "请添加 1 至 16 个本地文件夹"},
      {"seventeen", folders(17), "请添加 1 至 16 个本地文件夹"},
      {"twice", {folder(1), folder(2), folder(1)}, "不能重复添加同一个文件夹"},
      {"twice by case", {tree / "Data", tree / "data"}, "不能重复添加同一个文件夹"},
      {"twice written apart", {folder(1), folder(2) / ".." / "f1"}, "不能重复添加同一个文件夹"},
      {"a link", {folder(2), tree / "link"}, "项目文件夹不支持链接或目录联接"},
      {"a link written as a folder", {tree / "link" / ""}, "项目文件夹不支持链接或目录联接"},
      {"a link below a link", {tree / "link" / "inner"}, "项目文件夹不支持链接或目录联接"},
      {"the root", {"/"}, "请选择本地磁盘中的文件夹"},
      {"relative", {"f1"}, "文件夹不存在或不是绝对路径"},
      {"a file", {tree / "file.txt"}, "文件夹不存在或不是绝对路径"},
      {"missing", {tree / "missing"}, "文件夹不存在或不是绝对路径"},
      {"not UTF-8", {tree / "\xff\xfe"}, "文件夹路径编码无效"},
  };
  const std::int64_t before = revision();
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(save_workspace_project(store, "w-project", "项目", c.folders)), c.error)
        << c.name;
  }
  // From here on the folder list is valid, so the refusal must come from the name or the id.
  EXPECT_EQ(failure_text(save_workspace_project(store, "w-project", " ", folders(1))),
            "内容为空、过长或包含无效字符");
  EXPECT_EQ(failure_text(save_workspace_project(store, std::string(101, 'w'), "项目", folders(1))),
            "内容为空、过长或包含无效字符");
  // The padded spelling is refused with the same message, so spaces around an id do not get past
  // the rule for the default workspace.
  for (const std::string id : {"workspace-default", " workspace-default "}) {
    EXPECT_EQ(failure_text(save_workspace_project(store, id, "项目", folders(1))),
              "默认工作区不能关联项目目录");
  }
  EXPECT_EQ(revision(), before);
  // The one workspace was there from the start; none of the refused saves added a row or raised
  // the revision.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM workspaces"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM workspace_directories"), 0);
}

TEST_F(ProjectsTest, SavingCreatesThenReplacesTheWorkspaceAndItsList) {
  std::vector<path> sixteen = folders(16);
  sixteen[3] = folder(1) / ".." / "f4";  // stored in its canonical form
  // Without an id the save creates the workspace and returns a new id of 36 characters, the length
  // of a UUID in text form. The spaces around the name are dropped.
  const std::string id = ok(save_workspace_project(store, std::nullopt, "  项目甲 ", sixteen));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(ok(workspace_directories(db, id)),
            (WorkspaceProject{id, "项目甲", texts(folders(16))}));
  EXPECT_EQ(testing::query_text(db, "SELECT directories FROM workspace_directories"),
            base::json::to_string(texts(folders(16))));
  // Kept to show that saving again updates the workspace row and does not lose its creation time.
  const std::int64_t created_at =
      query_int(db, "SELECT created_at FROM workspaces WHERE id='" + id + "'");

  const std::int64_t before = revision();
  // Folder 17 stands before folder 2 to show that the given order is kept, and that the new list
  // replaces the sixteen folders instead of joining them.
  EXPECT_EQ(ok(save_workspace_project(store, id, "项目乙", {folder(17), folder(2)})), id);
  EXPECT_EQ(ok(workspace_directories(db, id)),
            (WorkspaceProject{id, "项目乙", texts({folder(17), folder(2)})}));
  EXPECT_EQ(query_int(db, "SELECT created_at FROM workspaces WHERE id='" + id + "'"), created_at);
  EXPECT_EQ(revision(), before + 1);

  // An archived workspace may be saved, and stays archived.
  ok(db.execute("UPDATE workspaces SET archived=1 WHERE id=?1", id));
  ok(save_workspace_project(store, id, "项目丙", {folder(3)}));
  EXPECT_EQ(query_int(db, "SELECT archived FROM workspaces WHERE id='" + id + "'"), 1);
}

TEST_F(ProjectsTest, AFolderBelowALinkedHomeIsKeptWhereItReallyIs) {
  // The home folder is a link to another disk; the project lies in it.
  std::filesystem::create_directories(folder(1) / "research" / "inner");
  std::filesystem::create_directory_symlink(folder(1), tree / "home");
  // A link above the chosen folder is resolved and accepted, unlike a chosen folder that is itself
  // a link. What gets stored is f1/research, without "home".
  const std::string id = ok(save_workspace_project(store, std::nullopt, "项目", {tree / "home" / "research"}));
  EXPECT_EQ(ok(workspace_directories(db, id)).directories, texts({folder(1) / "research"}));

  // A list saved while the home folder was still a plain folder is read where the folder now is:
  // the workspace's list, a project thread's and a run's. The folder's own entry is kept as stored.
  std::filesystem::create_directory_symlink(folder(2), folder(1) / "linked-project");
  // The three paths cover a plain folder below the link, an entry that is itself a link, and the
  // root, which has no parent to resolve.
  const std::string stored = base::json::to_string(std::vector<std::string>{
      (tree / "home" / "research" / "inner").string(), (tree / "home" / "linked-project").string(), "/"});
  ok(db.execute("UPDATE workspace_directories SET directories=?1", stored));
  const std::string thread = ok(create_thread(db, id));
  testing::insert_run(db, "r", thread, "succeeded");
  ok(db.execute("INSERT INTO run_directories VALUES('r',?1)", stored));
  // The part above the last name is resolved, so "home" becomes f1, but the last name is not
  // followed: linked-project stays f1/linked-project and does not become f2.
  const std::vector<std::string> read = {(folder(1) / "research" / "inner").string(),
                                         (folder(1) / "linked-project").string(), "/"};
  EXPECT_EQ(ok(workspace_directories(db, id)).directories, read);
  EXPECT_EQ(ok(thread_project_directories(db, thread)), read);
  EXPECT_EQ(ok(run_directories(db, "r")), read);
}

TEST_F(ProjectsTest, AnActiveRunBlocksOnlyTheSaveOfItsOwnWorkspace) {
  insert_workspace("w-busy");
  insert_workspace("w-other");
  ok(db.execute(
      "INSERT INTO threads(id,workspace_id,title,created_at,updated_at) VALUES('t-busy','w-busy','x',1,1)"));
  for (const std::string_view status : {"queued", "running", "cancelling"}) {
    // Both tables are emptied so that the run "r" can be inserted again with the next status.
    ok(db.execute("DELETE FROM messages"));
    ok(db.execute("DELETE FROM runs"));
    testing::insert_run(db, "r", "t-busy", status);
    EXPECT_EQ(failure_text(save_workspace_project(store, "w-busy", "项目", folders(1))),
              "请等待项目中的执行结束后保存")
        << status;
    // Saved while "r" is still active in w-busy, which shows that the check looks at the workspace
    // being saved and not at the whole store.
    ok(save_workspace_project(store, "w-other", "项目", folders(1)));
  }
  ok(db.execute("UPDATE runs SET status='succeeded'"));
  ok(save_workspace_project(store, "w-busy", "项目", folders(1)));
}

TEST_F(ProjectsTest, AThreadIsAProjectThreadWhenCreatedWhileItsWorkspaceHasFolders) {
  insert_workspace("w");
  const std::string before = ok(create_thread(db, "w"));
  ok(save_workspace_project(store, "w", "项目", {folder(1)}));
  const std::string after = ok(create_thread(db, "w"));

  // The workspace has folders by now, but this thread was created before them and stays without
  // any.
  EXPECT_EQ(ok(thread_project_directories(db, before)), std::vector<std::string>{});
  EXPECT_EQ(ok(thread_project_directories(db, after)), texts({folder(1)}));
  ok(save_workspace_project(store, "w", "项目", {folder(2), folder(3)}));
  // The thread follows the workspace's current list and not a copy from its creation: f1 has given
  // way to f2 and f3.
  EXPECT_EQ(ok(thread_project_directories(db, after)), texts({folder(2), folder(3)}));
  EXPECT_EQ(ok(thread_project_directories(db, "unknown")), std::vector<std::string>{});
}

TEST_F(ProjectsTest, TheReadersTakeAMissingListAsEmptyAndRefuseAMalformedOne) {
  insert_workspace("w");
  // A workspace without a stored list is valid and reads as empty, while an unknown workspace is
  // an error.
  EXPECT_EQ(ok(workspace_directories(db, "w")), (WorkspaceProject{"w", "旧名", {}}));
  auto unknown = workspace_directories(db, "w-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), kWorkspaceUnavailableMessage);

  testing::insert_thread(db, "t");
  testing::insert_run(db, "r1", "t", "succeeded");
  testing::insert_run(db, "r2", "t", "succeeded", 3);
  // After the C++ escapes the first list holds "/b\"c" in JSON, which must read back as /b"c. The
  // second is valid JSON, but its element is a number and not a text.
  ok(db.execute("INSERT INTO run_directories VALUES('r1','[\"/a\",\"/b\\\"c\"]'),('r2','[1]')"));
  EXPECT_EQ(ok(run_directories(db, "r1")), (std::vector<std::string>{"/a", "/b\"c"}));
  // A run without a stored list gives an empty one, so older rows need no special care from the
  // caller.
  EXPECT_EQ(ok(run_directories(db, "r-none")), std::vector<std::string>{});
  auto malformed = run_directories(db, "r2");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), StoreError::Kind::Json);
}

TEST(WorkspaceProjectTest, IsWrittenWithItsKeysInOrder) {
  // Compares the whole text, so a change in the order of the keys fails here even if the values
  // stay the same.
  EXPECT_EQ(base::json::to_string(WorkspaceProject{"w", "项目", {"/a", "/b"}}),
            R"({"id":"w","name":"项目","directories":["/a","/b"]})");
}

}  // namespace
}  // namespace kestrova::core
