// The archives through the in-process invoke entry with the fixture research
// package's real service: its archived publications listed with the
// account's threads, deleted on request, and its library expired by the
// purge worker that the desktop's sign-in wakes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "research_commands_testing.hpp"
#include "kestrova/core/sqlite.hpp"
#include "shell/profile_state.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

class ArchivesWithThePackage : public ResearchCommandTest {
 protected:
  void TearDown() override {
    if (rt) {
      asio::co_spawn(desktop.runtime().executor(), stop_account_purge_worker(rt), asio::use_future).get();
    }
    ResearchCommandTest::TearDown();
  }
  // Signs out and the same account in again, as the desktop does.
  void sign_in_again() {
    auto out = asio::co_spawn(desktop.runtime().executor(),
                              profile_state::switch_profile(desktop.shell(), nullptr, std::nullopt), asio::use_future);
    ASSERT_TRUE(out.get());
    rt.reset();
    auto in = asio::co_spawn(
        desktop.runtime().executor(),
        profile_state::switch_profile(desktop.shell(), std::make_shared<module_testing::NamespaceClient>(), "account-1"),
        asio::use_future);
    ASSERT_TRUE(in.get());
    auto lease = profiles->lease();
    ASSERT_TRUE(lease);
    rt = lease->shared_runtime();
  }
};

TEST_F(ArchivesWithThePackage, TheArchivedStudyFollowsALaterThreadIsDeletedAndTheLibraryExpires) {
  // The first listing starts the service, which makes its archive table.
  const InvokeOutcome empty = call("archive_records");
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, json::array());
  {
    auto library_db = core::Connection::open(library() / "library.sqlite");
    ASSERT_TRUE(library_db) << library_db.error().display();
    ASSERT_TRUE(library_db->execute("INSERT INTO archived_publications "
                                    "VALUES('p1','workspace-default','study','market-overview','1','摘要','市场概览',1000)"));
  }
  ASSERT_TRUE(store([](core::Store& s) {
    return s.connection().execute(
        "INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state,archived,archived_at) "
        "VALUES('t1','workspace-default','归档',1,1,'manual',1,2000)");
  }));
  const InvokeOutcome listed = call("archive_records");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 2u) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["id"], "t1");
  EXPECT_EQ(listed.value[0]["kind"], "thread");
  EXPECT_EQ(listed.value[1], (json{{"id", "p1"},
                                   {"workspace_id", "workspace-default"},
                                   {"kind", "study"},
                                   {"reference", {{"kind", "study"}, {"id", "market-overview"}, {"version", "1"}}},
                                   {"summary", "摘要"},
                                   {"title", "市场概览"},
                                   {"archived_at", 1000},
                                   {"deleting", false},
                                   {"error", nullptr}}));

  const InvokeOutcome deleted = call("delete_archives", {{"ids", json::array()}, {"publicationIds", {"p1"}}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(journaled("delete"), (std::vector<json>{{{"ids", {"p1"}}}}));
  const InvokeOutcome left = call("archive_records");
  ASSERT_TRUE(left.ok) << left.value.dump();
  ASSERT_EQ(left.value.size(), 1u);
  EXPECT_EQ(left.value[0]["id"], "t1");

  // With the library there, the first cycle of the worker that the sign-in
  // wakes asks it to expire.
  EXPECT_TRUE(journaled("expire").empty());
  sign_in_again();
  EXPECT_TRUE(eventually([&] { return !journaled("expire").empty(); }));
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
