// The archives with the research service of the fixture research package:
// its archived publications listed with the profile's threads, deleted on
// request, and its library expired by the purge worker, over real loopback
// requests.

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "../research/research_service_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/sqlite.hpp"
#include "kestrova/runtime/projects/archives.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "kestrova/runtime/services/shutdown.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using namespace runtime_testing;
using profiles_testing::read_file;

TEST(ArchivesPackage, TheServicesPublicationsAreListedDeletedAndExpired) {
  profiles_testing::TempDir dir;
  Loop loop;
  base::WorkerPool workers(2);
  Doubles doubles;
  ProfileConfig config = research_testing::with_package(account_config(dir.path()));
  config.private_git_path = "/usr/bin/git";
  auto opened = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<ProfileRuntime> runtime = *opened;
  runtime->set_launch_context(std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop.executor(), &workers}));
  research_testing::activate_package(*runtime);
  const auto paths = research_testing::research_paths(*runtime);

  // The first list starts the service, which makes its library.
  auto empty = archives::list_archives(*runtime);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  {
    // The first list has to come before this, since the row goes straight into a table the service
    // made. The block closes this connection before the service is asked again.
    auto library = core::Connection::open(paths.library / "library.sqlite");
    ASSERT_TRUE(library);
    ASSERT_TRUE(library->execute(
        "INSERT INTO archived_publications VALUES('p1','w1','study','market-overview','1','摘要','市场概览',1000)"));
  }
  // Archived at 2000 against the publication's 1000, so the newest-first list must put t1 at index
  // 0 and p1 at index 1.
  ASSERT_TRUE(runtime->with_store([](core::Store& store) {
    return store.connection().execute(
        "INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state,archived,archived_at) "
        "VALUES('t1','workspace-default','归档',1,1,'manual',1,2000)");
  }));
  auto listed = archives::list_archives(*runtime);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "t1");
  EXPECT_EQ((*listed)[1].id, "p1");
  // The row keeps kind, id and version in separate columns, and the list has to join them into one
  // reference.
  EXPECT_EQ((*listed)[1].reference,
            std::optional<core::PublicationRef>(core::PublicationRef{core::PublicationKind::study, "market-overview", "1"}));

  // The thread list is empty and only p1 is named, so t1 must still be listed afterwards although
  // both came from the same list.
  auto deleted = loop.run(archives::delete_archives(runtime, {}, {"p1"}));
  ASSERT_TRUE(deleted) << deleted.error();
  auto left = archives::list_archives(*runtime);
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, "t1");

  // A cycle of the worker asks the library to expire.
  const auto journal = [&] {
    // Reads every requests.jsonl below the query cache afresh on each call, because the polling
    // below must see requests written after the worker woke.
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(paths.cache / "queries")) {
      if (entry.path().filename() == "requests.jsonl") text += read_file(entry.path());
    }
    return text;
  };
  // The 200 ms interval brings further cycles soon if the first one is not enough. The empty
  // second setting gives no clock of the test's own.
  archives::wake_purge_worker(runtime, {std::chrono::milliseconds(200), {}});
  EXPECT_TRUE(eventually([&] { return journal().find(R"("operation": "expire")") != std::string::npos; }))
      << journal();
  // The worker stops before the service, because a cycle still running may be about to ask the
  // service for the expiry.
  loop.run(shutdown::stop_purge_worker(runtime, std::chrono::seconds(20)));
  ResearchService::stop(*runtime);
}

}  // namespace
}  // namespace kestrova::runtime
