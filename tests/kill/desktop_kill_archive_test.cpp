// The desktop killed while it deletes an archived conversation for good, right
// before one of the writes of the conversation database's log that the
// command makes, and started again on the same data root: whatever the kill
// cut, the conversation ends gone with every row of it, within the purge
// worker's first cycle of the new start (or by the user's deletion again,
// when the kill came before anything of it was committed).

#include "desktop_kill_cases.hpp"

#include "kestrova/base/time.hpp"
#include "kestrova/core/sqlite.hpp"

namespace kestrova::kill_desktop {
namespace {

constexpr std::string_view kThread = "kill-archived-thread";
constexpr std::string_view kRun = "kill-archived-run";
constexpr std::string_view kLog = "client.sqlite-wal";
// Kills spread over the command's writes of the log.
constexpr int kKillPoints = 8;
// The worker's first cycle comes as the account's runtime opens, its second
// a minute later.
constexpr auto kFirstCycle = 20s;

class DesktopArchiveKills : public DesktopKills {
 protected:
  // The account's conversation database (the guest's lives in the temporary folder).
  static fs::path client_database(const Worker& worker) {
    for (const auto& entry : fs::recursive_directory_iterator(worker.folder.data())) {
      const std::string path = entry.path().string();
      if (entry.path().filename() == "client.sqlite" && path.find("/temp/") == std::string::npos) return entry.path();
    }
    return {};
  }

  static std::int64_t number(const fs::path& database, const std::string& sql) {
    auto db = core::Connection::open(database);
    if (!db) {
      ADD_FAILURE() << database << ": " << db.error().display();
      return -1;
    }
    auto value = db->query_integer(sql);
    if (!value) ADD_FAILURE() << sql << ": " << value.error().display();
    return value.value_or(-1);
  }

  // Rows of the conversation left anywhere: the thread, its run, messages and items.
  static std::int64_t rows_left(const fs::path& database) {
    const std::string thread(kThread);
    const std::string run(kRun);
    return number(database, "SELECT (SELECT COUNT(*) FROM threads WHERE id='" + thread + "')+"
                            "(SELECT COUNT(*) FROM runs WHERE thread_id='" + thread + "')+"
                            "(SELECT COUNT(*) FROM messages WHERE thread_id='" + thread + "')+"
                            "(SELECT COUNT(*) FROM conversation_items WHERE run_id='" + run + "')");
  }

  // An archived conversation with an answered question, written while no desktop runs.
  static void archived_conversation(const fs::path& database) {
    auto db = core::Connection::open(database);
    ASSERT_TRUE(db) << db.error().display();
    const std::int64_t now = base::now_ms();
    const std::string thread(kThread);
    const std::string run(kRun);
    auto done = db->execute_batch(
        "BEGIN;"
        "INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state,archived,archived_at) "
        "VALUES('" + thread + "','workspace-default','双均线回测',1," + std::to_string(now) + ",'manual',1," +
        std::to_string(now) + ");"
        "INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at) VALUES('" + run + "','" +
        thread + "','kill-archived-request','succeeded','{}','请回测双均线策略',1);"
        "INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) VALUES"
        "('" + run + "-u','" + thread + "','" + run + "',1,'user','请回测双均线策略',0),"
        "('" + run + "-a','" + thread + "','" + run + "',2,'assistant','年化收益 18.34%',0);"
        "INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,status,revision) VALUES"
        "('" + run + "-i','" + run + "','turn/item',1,'message','年化收益 18.34%','completed',1);"
        "COMMIT;");
    ASSERT_TRUE(done) << done.error().display();
  }

  // The runtime open, the count of the log's writes begun (the kill armed before
  // write `at`), then the deletion as the archive list asks for it. `writes`
  // takes the number the whole command made.
  JobResult delete_job(HostProcess& host, std::optional<long> at, long* writes) {
    KILL_STEP(ready, started(host));
    if (JobResult checked = environment_ready(host); checked.ran != Ran::finished || !checked.failure.empty()) {
      return checked;
    }
    auto watching = host.request({{"watch_writes", std::string(kLog)}, {"at", at ? json(*at) : json()}}, 10s);
    if (!watching) return JobResult::ended();
    if (!watching->value("watching", false)) return JobResult::failed("no write counter in the desktop");
    KILL_STEP(deleted, host.call("delete_archives", {{"ids", json::array({std::string(kThread)})}, {"publicationIds", json::array()}}));
    auto seen = host.request({{"writes_seen", true}}, 10s);
    if (!seen) return JobResult::ended();
    if (writes != nullptr) *writes = seen->value("writes", -1L);
    if (!host.exit()) return JobResult::ended();
    return JobResult::finished();
  }

  // The start after the kill: a conversation the archive still lists the user
  // deletes again; one the kill left deleted goes with the first cycle.
  JobResult after_job(HostProcess& host, const fs::path& database) {
    KILL_STEP(ready, started(host));
    if (JobResult checked = environment_ready(host); checked.ran != Ran::finished || !checked.failure.empty()) {
      return checked;
    }
    KILL_STEP(listed, host.call("archive_records"));
    bool still_listed = false;
    for (const json& record : listed->value("value", json::array())) {
      if (record.is_object() ? record.value("id", "") == kThread : record.dump().find(kThread) != std::string::npos) {
        still_listed = true;
      }
    }
    if (still_listed) {
      KILL_STEP(deleted, host.call("delete_archives", {{"ids", json::array({std::string(kThread)})}, {"publicationIds", json::array()}}));
    }
    const auto deadline = std::chrono::steady_clock::now() + kFirstCycle;
    std::int64_t left = rows_left(database);
    while (left != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      left = rows_left(database);
    }
    if (left != 0) {
      return JobResult::failed(std::to_string(left) + " rows of the deleted conversation still there " +
                               std::to_string(kFirstCycle.count()) + " s after the start");
    }
    if (!host.exit()) return JobResult::ended();
    return JobResult::finished();
  }
};

TEST_F(DesktopArchiveKills, DeletingAnArchivedConversationLeavesNoneOfItsRows) {
  Case which;
  which.name = "archive deletion";
  Worker worker = make_worker(0);
  prepared_by(which, worker, [this](HostProcess& host, Worker& w) { return sign_in(host, w); });
  const fs::path database = client_database(worker);
  ASSERT_FALSE(database.empty()) << "no conversation database after the sign-in";
  archived_conversation(database);
  ASSERT_EQ(rows_left(database), 5);
  save(worker);

  // The writes of the whole command.
  long writes = -1;
  which.job = [&](HostProcess& host, Worker&) { return delete_job(host, std::nullopt, &writes); };
  JobResult whole = run(which, worker, Kill{});
  ASSERT_TRUE(whole.failure.empty() && whole.ran == Ran::finished) << whole.failure;
  ASSERT_GT(writes, 0);
  EXPECT_EQ(rows_left(database), 0);
  std::cout << which.name << ": the command makes " << writes << " writes of its log\n";

  int cut = 0;
  for (int point = 1; point <= kKillPoints; ++point) {
    const long at = std::max(1L, (point * writes + kKillPoints - 1) / kKillPoints);
    SCOPED_TRACE("killed before write " + std::to_string(at) + " of " + std::to_string(writes));
    restore(worker);
    which.job = [&](HostProcess& host, Worker&) { return delete_job(host, at, nullptr); };
    const JobResult killed = run(which, worker, Kill{});
    ASSERT_TRUE(killed.failure.empty()) << killed.failure;
    if (killed.ran == Ran::finished) continue;  // it got past its kill
    // Deleted and off the queue, its rows still there: the moment the start must finish.
    if (number(database, "SELECT COUNT(*) FROM threads WHERE id='" + std::string(kThread) +
                             "' AND deleted_at IS NOT NULL AND NOT EXISTS(SELECT 1 FROM archive_deletions)") == 1 &&
        rows_left(database) > 1) {
      ++cut;
    }
    which.job = [&](HostProcess& host, Worker&) { return after_job(host, database); };
    const JobResult after = run(which, worker, Kill{});
    ASSERT_TRUE(after.failure.empty() && after.ran == Ran::finished) << after.failure;
    const auto stray = stray_entries(worker.folder.data());
    EXPECT_TRUE(stray.empty()) << testing::PrintToString(stray);
  }
  std::cout << which.name << ": " << cut << " kills between the deletion's mark and its purge\n";
  EXPECT_GE(cut, 1) << "no kill fell between the mark and the purge";
}

}  // namespace
}  // namespace kestrova::kill_desktop
