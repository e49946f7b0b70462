#include "kestrova/runtime/projects/archives.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../services/engine_runtime_fixture.hpp"
#include "kestrova/test_support/fake_engine.hpp"
#include "kestrova/test_support/real_engine.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runtime_testing;

// Archived threads with queued deletions, written as the store keeps them.
class ArchivesTest : public EngineRuntimeTest {
 protected:
  fs::path profile() const { return dir.path() / "profile"; }

  template <class... P>
  void sql(std::string_view statement, const P&... params) {
    ASSERT_TRUE(runtime->with_store([&](core::Store& store) -> core::StoreResult<void> {
      auto done = store.connection().execute(statement, params...);
      if (!done) return std::unexpected(done.error());
      return {};
    }));
  }
  std::int64_t number(std::string_view statement) {
    return runtime->with_store([&](core::Store& store) { return store.connection().query_integer(statement); })
        .value_or(-1);
  }
  void archived_thread(std::string_view id, std::int64_t at = 1) {
    sql("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state,archived,archived_at) "
        "VALUES(?1,'workspace-default','归档',1,1,'manual',1,?2)",
        id, at);
  }
  // A queued deletion of an engine thread "engine-<id>" kept in `home`.
  void queued(std::string_view id, std::optional<fs::path> home) {
    archived_thread(id);
    if (home) {
      if (archives::home_inside(*home, profile())) fs::create_directories(*home);
      sql("INSERT INTO archive_deletions(thread_id,engine_id,engine_home) VALUES(?1,?2,?3)", id,
          "engine-" + std::string(id), home->string());
    } else {
      sql("INSERT INTO archive_deletions(thread_id) VALUES(?1)", id);
    }
  }
  std::int64_t queued_count() { return number("SELECT COUNT(*) FROM archive_deletions"); }
  std::int64_t thread_count() { return number("SELECT COUNT(*) FROM threads WHERE workspace_id='workspace-default'"); }
  std::size_t engine_starts(const test_support::FakeEngineScenario& scenario) {
    std::size_t starts = 0;
    for (const auto& entry : scenario.log()) {
      if (entry["event"] == "start" && entry.dump().find("app-server") != std::string::npos) ++starts;
    }
    return starts;
  }
  static json delete_rule(std::string home, json step) {
    return {{"method", "thread/delete"}, {"home", std::move(home)}, {"steps", json::array({std::move(step)})}};
  }
};

TEST_F(ArchivesTest, OnePassDeletesHidesAndFailsEachByTheEnginesAnswer) {
  test_support::FakeEngineScenario scenario(json{
      {"rules",
        json::array({
            delete_rule("home-ok", {{"reply", json::object()}}),
            delete_rule("home-gone",
                        {{"error", {{"code", -32600}, {"message", "no rollout found for thread id engine-gone"}}}}),
            delete_rule("home-forked", {{"error",
                                         {{"code", -32600},
                                          {"message", "cannot delete thread engine-forked: forked history still "
                                                      "references it"}}}}),
            // The no-rollout text of another thread is an ordinary failure.
            delete_rule("home-bad",
                        {{"error", {{"code", -32600}, {"message", "no rollout found for thread id someone-else"}}}}),
        })}});
  open_with_engine(test_support::fake_engine_path(), scenario.environment());
  queued("ok", profile() / "home-ok");
  queued("gone", profile() / "home-gone");
  queued("forked", profile() / "home-forked");
  queued("bad", profile() / "home-bad");
  queued("plain", std::nullopt);
  // Outside the data folder, also when it spells its way out lexically.
  queued("outside", profile() / ".." / "elsewhere");

  auto pass = loop.run(archives::purge_pass(runtime));
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_TRUE(pass->failed);
  EXPECT_FALSE(pass->left);
  EXPECT_EQ(engine_starts(scenario), 4u);  // none for "plain" and "outside"
  // Deleted and purged with their rows.
  for (const char* gone : {"ok", "gone", "plain"}) {
    EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='" + std::string(gone) + "'"), 0) << gone;
  }
  // Hidden from every list, still queued for later passes.
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='forked' AND deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM archive_deletions WHERE thread_id='forked' AND error IS NULL"), 1);
  // Failed: listed as deleting with the retry text.
  auto listed = archives::list_archives(*runtime);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& record : *listed) {
    EXPECT_TRUE(record.id == "bad" || record.id == "outside") << record.id;
    EXPECT_TRUE(record.deleting);
    EXPECT_EQ(record.error, std::optional<std::string>("删除未完成，将自动重试"));
  }
}

TEST_F(ArchivesTest, APassTriesFiftyNeverAttemptedFirstAndSaysWhatIsLeft) {
  test_support::FakeEngineScenario scenario(json::object());
  open_with_engine(test_support::fake_engine_path(), scenario.environment());
  for (int i = 0; i < 60; ++i) queued("t" + std::to_string(100 + i), std::nullopt);
  // Ten were tried before: they come after the fifty never tried.
  sql("UPDATE archive_deletions SET attempted_at=5 WHERE thread_id < 't110'");
  auto pass = loop.run(archives::purge_pass(runtime));
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_FALSE(pass->failed);
  EXPECT_TRUE(pass->left);
  EXPECT_EQ(queued_count(), 10);
  EXPECT_EQ(number("SELECT COUNT(*) FROM archive_deletions WHERE thread_id < 't110'"), 10);

  EXPECT_EQ(engine_starts(scenario), 0u);
}

// A deletion answers null when every attempt of its pass succeeded, also when
// more are queued than one pass takes (those wait for the purge worker), and
// the retry text only when an attempt failed.
TEST_F(ArchivesTest, ADeletionAnswersTheRetryTextOnlyForAFailedAttempt) {
  test_support::FakeEngineScenario scenario(json::object());
  open_with_engine(test_support::fake_engine_path(), scenario.environment());
  struct Case {
    std::string label;
    int queued_before;
    bool failing_before;  // a queued deletion whose engine home lies outside the data folder
    std::optional<std::string> answer;
    std::int64_t left;
  };
  const Case cases[] = {
      {"alone", 0, false, std::nullopt, 0},
      {"more than one pass takes", 60, false, std::nullopt, 11},
      {"a failed attempt", 3, true, std::string(archives::kPartlyDeleted), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sql("DELETE FROM archive_deletions");
    const std::string prefix = "c" + std::to_string(&c - cases);
    for (int i = 0; i < c.queued_before; ++i) queued(prefix + "-q" + std::to_string(100 + i), std::nullopt);
    if (c.failing_before) queued(prefix + "-outside", profile() / ".." / "elsewhere");
    archived_thread(prefix + "-asked");
    auto answer = loop.run(archives::delete_archives(runtime, {prefix + "-asked"}, {}));
    if (c.answer) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.answer);
    } else {
      EXPECT_TRUE(answer) << answer.error();
    }
    EXPECT_EQ(queued_count(), c.left);
  }
  EXPECT_EQ(engine_starts(scenario), 0u);
}

TEST_F(ArchivesTest, DeletionRefusesWrongIdsCountsAndASecondDeletionBeforeChangingAnything) {
  test_support::FakeEngineScenario scenario(json::object());
  open_with_engine(test_support::fake_engine_path(), scenario.environment());
  archived_thread("a");
  sql("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
      "VALUES('live','workspace-default','t',1,1,'manual')");
  auto run = [&](std::vector<std::string> ids, std::vector<std::string> publications = {}) {
    return loop.run(archives::delete_archives(runtime, std::move(ids), std::move(publications)));
  };
  const std::string count_text = "请选择 1–1000 条归档记录";
  const std::string kind_text = "只能删除已归档记录，请刷新后重试";
  EXPECT_EQ(run({}).error(), count_text);
  EXPECT_EQ(run(std::vector<std::string>(1001, "a")).error(), count_text);
  EXPECT_EQ(run({"live"}).error(), kind_text);
  // A thread id given as a publication (and no studio lists any publication).
  EXPECT_EQ(run({}, {"a"}).error(), kind_text);
  // A deletion while another holds the mark.
  runtime->memory_maintenance().store(true);
  EXPECT_EQ(run({"a"}).error(), "正在维护本地会话或记忆，请稍后再试");
  runtime->memory_maintenance().store(false);
  EXPECT_EQ(queued_count(), 0);
  EXPECT_EQ(thread_count(), 2);

  // Without an engine binding the thread goes without an engine, and the mark is cleared.
  ASSERT_TRUE(run({"a"}));
  EXPECT_EQ(thread_count(), 1);
  EXPECT_FALSE(runtime->memory_maintenance().load());
  EXPECT_EQ(engine_starts(scenario), 0u);
}

// A bound thread whose row cannot be read is not queued without its engine
// thread (its engine copy would then never be deleted): the request fails
// whole and changes nothing.
TEST_F(ArchivesTest, ABoundThreadThatCannotBeReadStopsTheRequestBeforeAnythingIsQueued) {
  test_support::FakeEngineScenario scenario(json::object());
  open_with_engine(test_support::fake_engine_path(), scenario.environment());
  archived_thread("a");
  archived_thread("b");
  sql("INSERT INTO engine_bindings(thread_id,engine_thread_id,engine_version,state_ref) "
      "VALUES('b','engine-b','0.1','ref')");
  sql("UPDATE threads SET updated_at='x' WHERE id='b'");  // the archive list does not read it
  const auto failed = loop.run(archives::delete_archives(runtime, {"a", "b"}, {}));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("研究记录"), std::string::npos) << failed.error();
  EXPECT_EQ(queued_count(), 0);
  EXPECT_EQ(thread_count(), 2);
  EXPECT_FALSE(runtime->memory_maintenance().load());
}

TEST(ArchiveHomes, AHomeMustLieInsideTheDataFolderByNormalisedComponents) {
  EXPECT_TRUE(archives::home_inside("/data/profile/agent", "/data/profile"));
  EXPECT_TRUE(archives::home_inside("/data/profile", "/data/profile/"));
  EXPECT_FALSE(archives::home_inside("/data/profile/../x", "/data/profile"));
  EXPECT_FALSE(archives::home_inside("/data/profile-2/agent", "/data/profile"));
  EXPECT_FALSE(archives::home_inside("/data", "/data/profile"));
}

TEST_F(ArchivesTest, TheRealEngineCountsAnUnknownThreadAsDeleted) {
  const fs::path engine = test_support::real_engine_binary();
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not installed";
  open_with_engine(engine, {});
  fs::create_directories(profile() / "agent");
  archived_thread("a");
  sql("INSERT INTO archive_deletions(thread_id,engine_id,engine_home) VALUES('a',?1,?2)",
      std::string("0f0e0d0c-0b0a-4908-8706-050403020100"), (profile() / "agent").string());
  auto pass = loop.run(archives::purge_pass(runtime));
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_FALSE(pass->failed);
  EXPECT_EQ(queued_count(), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE id='a'"), 0);
}

}  // namespace
}  // namespace kestrova::runtime
