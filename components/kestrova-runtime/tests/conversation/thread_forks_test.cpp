// Where a thread works and where its engine home is, against a real store.

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/core/sqlite.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;

// Checks which folder a thread or a run works in and which engine home a thread gets, on a runtime
// that SetUp opens over a temporary directory. The tests create threads, projects and submissions
// through the core functions and then change single rows with SQL to reach states such as a bad
// path, an empty folder list or a deleted thread. The answers are read back through thread_forks
// and continuation, which see those changes because they work on the same store.
class ThreadDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use runtime
    // without checking it.
    auto opened = ProfileRuntime::open(runtime_testing::account_config(dir.path()), runtime_testing::provider_list(),
                                       doubles.table(loop));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
  }

  // EXPECT is used because fatal assertions need a function that returns void; after a failure the
  // test goes on with an empty id.
  std::string new_thread(std::string_view workspace = "workspace-default") {
    auto thread = runtime->with_store([&](core::Store& store) { return core::create_thread(store.connection(), workspace); });
    EXPECT_TRUE(thread) << thread.error().display();
    return thread.value_or("");
  }

  // The thread id is bound as ?1, and a value as ?2 if it is not empty. A statement with two
  // parameters therefore needs a non-empty value.
  void execute(std::string_view sql, std::string_view thread_id, std::string_view value = {}) {
    auto changed = runtime->with_store([&](core::Store& store) {
      return value.empty() ? store.connection().execute(sql, std::string(thread_id))
                           : store.connection().execute(sql, std::string(thread_id), std::string(value));
    });
    ASSERT_TRUE(changed) << changed.error().display();
  }
  // Changes an existing row and adds none, so the thread must still have its folder record.
  void set_workdir(std::string_view thread_id, std::string_view path) {
    execute("UPDATE thread_workdirs SET path=?2 WHERE thread_id=?1", thread_id, path);
  }

  // The profile is filler: the tests compare folders, not models. The optional lets a caller stop
  // with its own assertion when the submission is refused.
  std::optional<core::Run> accept(const core::ComposerRequest& request) {
    auto created = runtime->with_store([&](core::Store& store) {
      return core::accept_submission(store, request, core::ModelProfile{"m", "kestrova", "", "", "v"});
    });
    EXPECT_TRUE(created) << created.error().display();
    if (!created) return std::nullopt;
    return created->run;
  }

  profiles_testing::TempDir dir;
  runtime_testing::Loop loop;
  runtime_testing::Doubles doubles;
  // Declared last and so released first, while the directory, the loop and the doubles it was
  // opened with still exist.
  std::shared_ptr<ProfileRuntime> runtime;
};

TEST_F(ThreadDirectories, AThreadWorksInItsOwnFolderUnlessItsRecordIsUnsafe) {
  const std::string thread = new_thread();
  auto own = thread_forks::thread_directories(*runtime, thread);
  ASSERT_TRUE(own) << own.error();
  const fs::path profile = runtime->config().profile_dir;
  // The added slash ends the prefix at a folder boundary, so a neighbour such as conversations-old
  // would not pass.
  EXPECT_TRUE(own->string().starts_with((profile / "conversations").string() + "/")) << own->string();

  // The accepted record resolves below the profile folder: conversations/abc becomes
  // profile/conversations/abc. The others fail through a step upwards, a trailing slash, a
  // different case, an absolute path, a control character or another first folder.
  struct Case {
    const char* path;
    bool valid;
  } cases[] = {
      {"conversations/abc", true},          {"conversations/../escape", false}, {"conversations/abc/", false},
      {"Conversations/abc", false},         {"/etc/passwd", false},             {"conversations/a\tb", false},
      {"other/abc", false},
  };
  for (const auto& c : cases) {
    set_workdir(thread, c.path);
    auto result = thread_forks::thread_directories(*runtime, thread);
    if (c.valid) {
      ASSERT_TRUE(result) << c.path;
      EXPECT_EQ(*result, profile / c.path);
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error(), "对话工作目录记录无效，不支持旧目录迁移") << c.path;
    }
  }
  // A missing record is told apart from an invalid one by its own message.
  execute("DELETE FROM thread_workdirs WHERE thread_id=?1", thread);
  EXPECT_EQ(thread_forks::thread_directories(*runtime, thread).error(), "对话工作目录记录缺失");
}

TEST_F(ThreadDirectories, AProjectThreadWorksInItsFirstFolderAndItsRunInTheRunsFirstFolder) {
  const fs::path a = dir.path() / "project-a";
  const fs::path b = dir.path() / "project-b";
  fs::create_directories(a);
  fs::create_directories(b);
  // The order of the list matters: a is saved first, so the thread and its run are both expected
  // there and not in b.
  auto workspace = runtime->with_store(
      [&](core::Store& store) { return core::save_workspace_project(store, std::nullopt, "项目", {a, b}); });
  ASSERT_TRUE(workspace) << workspace.error().display();
  const std::string thread = new_thread(*workspace);
  auto directory = thread_forks::thread_directories(*runtime, thread);
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_EQ(fs::canonical(*directory), fs::canonical(a));

  core::ComposerRequest request = runtime_testing::new_thread_request();
  // Naming the existing thread and its workspace puts the run into the project instead of a new
  // conversation.
  request.thread_id = thread;
  request.workspace_id = *workspace;
  auto run = accept(request);
  ASSERT_TRUE(run);
  auto turn = continuation::turn_directory(*runtime, *run);
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(fs::canonical(*turn), fs::canonical(a));

  // A project whose folder list became empty: the thread falls back to its
  // own folder.
  auto emptied = runtime->with_store([&](core::Store& store) {
    return store.connection().execute("UPDATE workspace_directories SET directories='[]' WHERE workspace_id=?1",
                                      *workspace);
  });
  ASSERT_TRUE(emptied) << emptied.error().display();
  auto fallback = thread_forks::thread_directories(*runtime, thread);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_TRUE(fallback->string().starts_with((runtime->config().profile_dir / "conversations").string() + "/"))
      << fallback->string();

  // A run without project folders works in its thread's own folder.
  auto plain = accept(runtime_testing::new_thread_request());
  ASSERT_TRUE(plain);
  auto plain_turn = continuation::turn_directory(*runtime, *plain);
  ASSERT_TRUE(plain_turn) << plain_turn.error();
  // The request made a new thread, so the expected folder is looked up through the run's own
  // thread id.
  EXPECT_EQ(*plain_turn, *thread_forks::thread_directories(*runtime, plain->thread_id));
}

TEST_F(ThreadDirectories, TheEngineHomeIsSharedButOnlyForLiveThreads) {
  const std::string thread = new_thread();
  auto home = thread_forks::thread_agent_dir(*runtime, thread);
  ASSERT_TRUE(home) << home.error();
  // The path contains no thread id, which is what makes the home common to the threads of a
  // profile.
  EXPECT_EQ(*home, runtime->config().profile_dir / "agent");
  EXPECT_EQ(thread_forks::thread_agent_dir(*runtime, "no-such-thread").error(), "会话不存在");
  // The row stays and is merely marked as deleted, yet the answer is the same as for an unknown
  // id.
  execute("UPDATE threads SET deleted_at=1 WHERE id=?1", thread);
  // Makes sure the home exists on disk, so the refusal cannot be caused by a missing folder.
  fs::create_directories(*home);
  EXPECT_EQ(thread_forks::thread_agent_dir(*runtime, thread).error(), "会话不存在");
}

}  // namespace
}  // namespace kestrova::runtime
