// Upgrades of real database files from every older version, the backup copy
// made before them, and the refusal and rollback cases.

#include "test_database.hpp"

#include <kestrova/base/ids.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/core/migrations.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <regex>

namespace kestrova::core {
namespace {

using testing::ok;
using testing::query_int;
using testing::query_text;

// Rows a database holds at each version, inserted once the version that
// creates their table is reached; columns are named because older shapes
// lack the later ones.
struct SampleRows {
  // First version whose schema can take `sql`. The statements also run on each later schema up to
  // the current one, so a column that a later step adds has to be nullable or have a default.
  int since;
  std::string_view sql;
};

// The order matters, since later groups refer to rows of earlier ones: run_attachments needs att-1
// and thread_edits needs run-2. UpgradeTest's expectations rest on these rows. Thread th-a and
// workspace ws-a are archived and th-b is not; run-3 is still running; and from version 7 on run-4
// replaces the failed run-2. Changing one of these facts changes the expected titles, archive
// times and read receipts. Versions without an entry add no samples.
constexpr SampleRows kSamples[] = {
    {1, R"sql(
      INSERT INTO workspaces(id,name,is_default,archived,created_at) VALUES('ws-a','旧工作区',0,1,10);
      INSERT INTO threads(id,workspace_id,title,archived,created_at,updated_at)
        VALUES('th-a','ws-a','第一个',1,11,12),('th-b','ws-a','第二个',0,13,14);
      INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,error,created_at,finished_at)
        VALUES('run-1','th-a','c1','succeeded','{"model":"m"}','问题一',NULL,20,25),
              ('run-2','th-a','c2','failed','{}','问题二','出错了',21,26),
              ('run-3','th-b','c3','running','{}','问题三',NULL,22,NULL);
      INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial)
        VALUES('m1','th-a','run-1',1,'user','问题一',0),('m2','th-a','run-1',2,'assistant','回答',0);
      INSERT INTO engine_bindings(thread_id,engine_thread_id,engine_version,state_ref)
        VALUES('th-a','eng-1','0.1','ref');
      INSERT INTO run_turns(run_id,binding_id,engine_turn_id) VALUES('run-1','th-a','turn-1');
      INSERT INTO tool_calls(run_id,call_id,name,arguments,result,error,status)
        VALUES('run-1','call-1','research','{"a":1}','{"ok":true}','null','completed');
    )sql"},
    {2, R"sql(
      INSERT INTO artifacts(id,run_id,call_key,schema,sha256,byte_count,status,created_at)
        VALUES('art-1','run-1','key-1','etf_shares.v1','abc',10,'ready',30);
    )sql"},
    {4, R"sql(
      INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,tool_call_id,revision)
        VALUES('item-1','run-1','turn-1/a',1,'message','final','回答','completed',NULL,3),
              ('item-2','run-1','tool/call-1',2,'tool',NULL,'',NULL,'call-1',1),
              ('item-3','run-3','turn-3/b',1,'summary',NULL,'摘要','streaming',NULL,7);
    )sql"},
    {5, R"sql(
      INSERT INTO submissions(request_id,payload,run_id) VALUES('c1','{}','run-1');
      INSERT INTO abandoned_submissions(request_id) VALUES('gone');
      INSERT INTO model_versions(id,version,config,secret_ref) VALUES('model','v1','{}',NULL);
      INSERT INTO model_heads(id,version) VALUES('model','v1');
      INSERT INTO model_tests(id,version,result) VALUES('model','v1','{}');
      INSERT INTO draft_attachments(id,draft_key,name,kind,mime,size,path,digest,created_at)
        VALUES('att-1','','a.csv','file','text/csv',3,'att-1','d',31);
      INSERT INTO run_attachments(run_id,attachment_id,position) VALUES('run-1','att-1',0);
    )sql"},
    {6, R"sql(
      INSERT INTO thread_forks(thread_id,parent_id,parent_title,history)
        VALUES('th-b','th-a','第一个','{"runs":[]}');
    )sql"},
    {7, R"sql(
      INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at)
        VALUES('run-4','th-a','c4','succeeded','{}','问题二（改）',27);
      INSERT INTO thread_edits(request_id,thread_id,old_run_id,new_run_id,payload)
        VALUES('edit-1','th-a','run-2','run-4','{}');
    )sql"},
    {8, R"sql(
      INSERT INTO workspace_directories(workspace_id,directories) VALUES('ws-a','["/data/p"]');
      INSERT INTO thread_projects(thread_id) VALUES('th-a');
      INSERT INTO run_directories(run_id,directories) VALUES('run-1','["/data/p"]');
    )sql"},
    {9, R"sql(
      INSERT INTO general_settings(id,value) VALUES(1,'{}');
      INSERT INTO thread_workdirs(thread_id,path) VALUES('th-a','conversations/a');
      INSERT INTO context_usage(run_id,value) VALUES('run-1','{}');
    )sql"},
    {10, R"sql(
      INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status)
        VALUES('f-1','th-b','run-3','原文','{}','{}','steer','pending');
      INSERT INTO followup_inputs(followup_id,attachment_id,position) VALUES('f-1','att-1',0);
      INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,tool_call_id,revision)
        VALUES('item-4','run-3','followup/f-1',2,'user',NULL,'追问','completed',NULL,1);
    )sql"},
    {11, R"sql(
      INSERT INTO sources(id,kind,location,identity,name,origin_run_id)
        VALUES('src-1','folder','/data','id','数据','run-1');
      INSERT INTO attachment_references(attachment_id,source_id,path,kind)
        VALUES('att-1','src-1','a.csv','file');
      INSERT INTO source_versions(id,source_id,path,sha256,byte_count,created_at)
        VALUES('sv-1','src-1','a.csv','h',3,32);
      INSERT INTO run_source_reads(run_id,source_id,path,version_id) VALUES('run-1','src-1','a.csv','sv-1');
    )sql"},
    {12, "UPDATE memory_settings SET enabled=0, reset_pending=1;"},
    {13, R"sql(
      UPDATE search_settings SET mode='fresh';
      INSERT INTO web_search_results(run_id,call_key,request_id,arguments,result)
        VALUES('run-1','search-1','req-1','{}',NULL);
    )sql"},
    {14, R"sql(
      INSERT INTO archive_deletions(thread_id,engine_id,engine_home,error,attempted_at)
        VALUES('th-a',NULL,NULL,'占用',5);
    )sql"},
    {15, R"sql(
      INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at)
        VALUES('goal-1','th-b','目标','active','run-3',40);
      INSERT INTO goal_runs(run_id,goal_id,started_at) VALUES('run-3','goal-1',41);
    )sql"},
    {16, R"sql(
      INSERT INTO topics(id,name,created_at) VALUES('topic-1','主题',42);
      INSERT INTO thread_topics(thread_id,topic_id) VALUES('th-a','topic-1');
    )sql"},
    {17, "INSERT INTO discarded_drafts(id) VALUES('draft-1');"},
    {19, R"sql(
      INSERT INTO reply_feedback_drafts(id,thread_id,payload,submitted,created_at)
        VALUES('fb-1','th-a','{}',0,43);
      INSERT INTO reply_ratings(thread_id,reply_id,rating) VALUES('th-a','m2','positive');
    )sql"},
    {23, "INSERT INTO run_continuations(run_id,turn_id) VALUES('run-2','turn-c');"},
    {25, R"sql(
      INSERT INTO desktop_notifications(id,kind,run_id,source,created_at)
        VALUES('n-1','turn','run-1','run-1',50);
    )sql"},
    {26, R"sql(
      INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status,created_at)
        VALUES('f-2','th-b','run-3','原文','{}','{}','queue','paused',51);
    )sql"},
    {27, R"sql(
      INSERT INTO reading_frozen(thread_id,run_id,ordinal,outline,body,detail)
        VALUES('th-b','run-x',0,'[]','[]','[]');
      INSERT INTO reading_frozen_meta(thread_id,goals) VALUES('th-b','[]');
    )sql"},
    {28, "INSERT INTO message_predictions(run_id,suggestion,token_usage) VALUES('run-1','下一步',NULL);"},
};

// The backup target by version before the upgrade, 1 to 28 (0: no copy).
constexpr int kBackupTargets[] = {
    // 1..18
    20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
    // 19, 20..22, 23
    0, 23, 23, 23, 0,
    // 24..28
    25, 26, 27, 28, 0};

// Builds a database at `version` from the step scripts, with the sample rows.
Connection build_database(const std::filesystem::path& path, int version) {
  // Uses the step scripts and not migrate(), which would go on to the current version and add the
  // default workspace. The samples are inserted after the last step has run, so they are not
  // themselves changed by the steps up to `version`.
  auto db = testing::open_database(path);
  testing::apply_steps(db, 1, version);
  for (const auto& sample : kSamples) {
    if (sample.since <= version) ok(db.execute_batch(sample.sql));
  }
  return db;
}

// Recognises a copy by "before-v" in its name. The order of a directory listing is not specified,
// so callers check that there is one entry before they use the first.
std::vector<std::filesystem::path> backups_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().find("before-v") != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

std::vector<std::string> fresh_listing() {
  // The database is declared after the folder and so is closed before the folder is destroyed. The
  // listing is returned by value and outlives both.
  testing::TempDir dir;
  auto db = testing::open_migrated(dir.path() / "client.sqlite");
  return testing::schema_listing(db);
}

// The parameter is the version that the upgrade starts from.
class UpgradeTest : public ::testing::TestWithParam<int> {};

TEST_P(UpgradeTest, ReachesTheCurrentSchemaKeepingEveryRow) {
  const int version = GetParam();
  // A static local is built on first use and then shared by the parameterised runs in the same
  // process, so the fresh database is not migrated again for each version.
  static const auto current = fresh_listing();
  testing::TempDir dir;
  const auto path = dir.path() / "client.sqlite";
  auto db = build_database(path, version);
  ASSERT_EQ(query_int(db, "PRAGMA user_version"), version);
  // Taken after the samples are in and before anything is upgraded. It serves twice: for the rows
  // after the upgrade and for the rows in the backup copy.
  const auto before = testing::all_rows(db);
  std::map<std::string, std::vector<std::string>> columns_before;
  // The column names are kept from the old shape. Later steps may add columns, and comparing full
  // rows would then fail although no old value was lost.
  for (const auto& [table, rows] : before) columns_before[table] = testing::table_columns(db, table);

  // Lower bound for the archive times that the upgrade fills in, so it has to be read before
  // migrate().
  const auto started_ms = base::now_ms();
  // The copy has to be made before migrate(), since it must hold the old version and its rows.
  ok(backup_before_migration(db, path));
  ok(migrate(db));
  // Autocommit means that the upgrade left no transaction open on the connection.
  EXPECT_TRUE(db.is_autocommit());

  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 29);
  // An upgraded database must end with the same schema as a new one. The difference is compared
  // with an empty text so that a failure prints what differs.
  EXPECT_EQ(testing::listing_difference(current, testing::schema_listing(db)), "");

  // Every row survives with its values; the only new row of an old table is
  // the default workspace.
  for (const auto& [table, rows] : before) {
    if (table.starts_with("publication")) continue;  // removed by a later step
    SCOPED_TRACE(table);
    auto after = testing::table_rows(db, table, columns_before[table]);
    if (table == "workspaces") {
      // The id is the first column, so a row's text starts with the quoted id. Only the workspace
      // added by the upgrade is left out, and ws-a is still compared.
      std::erase_if(after, [](const std::string& row) { return row.starts_with("'workspace-default'"); });
    }
    EXPECT_EQ(after, rows);
  }
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM workspaces WHERE id='workspace-default' AND is_default=1"), 1);

  // What the steps fill in for rows that predate them.
  EXPECT_EQ(query_text(db, "SELECT title_state FROM threads WHERE id='th-a'"),
            version < 6 ? "manual" : "pending");
  // The sample rows are marked as archived but have no time before version 14, so the upgrade
  // supplies its own.
  if (version < 14) {
    const auto archived_at = query_int(db, "SELECT archived_at FROM threads WHERE id='th-a'");
    // The stored time is in whole seconds and can lie up to 999 ms before the start. With a start
    // at 12,345 ms the value may be 12,000, which still passes the bound of 11,345.
    EXPECT_GE(archived_at, started_ms - 1000);
    EXPECT_LE(archived_at, base::now_ms());
    EXPECT_EQ(archived_at % 1000, 0);
    // The thread and the workspace get the same time, not two separate readings of the clock.
    EXPECT_EQ(query_int(db, "SELECT archived_at FROM workspaces WHERE id='ws-a'"), archived_at);
    // Thread th-b is not archived, so it is the one row left without a time.
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM threads WHERE archived_at IS NULL"), 1);
  }
  if (version < 26) {
    // th-b's latest run is still running, so only th-a starts out read; from
    // version 7 on, the edited run-2 is skipped for its replacement run-4.
    EXPECT_EQ(query_text(db, "SELECT group_concat(thread_id||'='||run_id) FROM thread_read_receipts"),
              version < 7 ? "th-a=run-2" : "th-a=run-4");
  }
  // Each run gets one entry at version 1: three runs before version 7, four from there on, because
  // the samples then add run-4.
  if (version < 27) {
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM reading_versions WHERE version=1"),
              query_int(db, "SELECT count(*) FROM runs"));
  }

  // The copy before the upgrade: its name, its integrity, its old version
  // and its rows.
  const auto backups = backups_in(dir.path());
  // The table starts at version 1, hence the shift by one: version 20 reads entry 19, which is 23.
  // The number is the target of the copy and not always the current version; 0 means that no copy
  // is expected.
  const int target = kBackupTargets[version - 1];
  if (target == 0) {
    EXPECT_TRUE(backups.empty());
    // Everything below concerns the copy, so checks that apply to each version have to stand above
    // this return.
    return;
  }
  ASSERT_EQ(backups.size(), 1u);
  // A named string, because the match keeps iterators into it and must not outlive it.
  const std::string name = backups[0].filename().string();
  std::smatch match;
  // The pattern takes any 36 characters for the id and leaves it to is_uuid to check their form.
  ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(client\.before-v(\d+)-(.{36})\.sqlite)"))) << name;
  EXPECT_EQ(match[1].str(), std::to_string(target));
  EXPECT_TRUE(base::is_uuid(match[2].str())) << name;
  // Opened read-only, so that looking at the copy cannot change it.
  auto copy = ok(Connection::open(backups[0], SQLITE_OPEN_READONLY));
  EXPECT_EQ(query_text(copy, "PRAGMA integrity_check"), "ok");
  // The copy still carries the old version, which shows that it was taken before the first step
  // ran.
  EXPECT_EQ(query_int(copy, "PRAGMA user_version"), version);
  EXPECT_EQ(testing::all_rows(copy), before);
}

// The end of the range is not included: versions 1 to 28 are run, one for each entry of
// kBackupTargets. Both have to grow when a new version is added.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, UpgradeTest, ::testing::Range(1, 29));

TEST(MigrationTest, ANewDatabaseGetsNoCopy) {
  testing::TempDir dir;
  const auto path = dir.path() / "client.sqlite";
  auto db = testing::open_database(path);
  // The database is still empty, so there is nothing worth keeping and the call succeeds without
  // writing a file.
  ok(backup_before_migration(db, path));
  ok(migrate(db));
  EXPECT_TRUE(backups_in(dir.path()).empty());
  ok(backup_before_migration(db, path));  // at the current version: none either
  EXPECT_TRUE(backups_in(dir.path()).empty());
}

TEST(MigrationTest, MigratingTwiceKeepsOneDefaultWorkspace) {
  testing::TempDir dir;
  auto db = testing::open_migrated(dir.path() / "client.sqlite");
  // open_migrated has already brought the schema up to date, so no step is left to run. The
  // default workspace is still looked at on this call and must not be added again.
  ok(migrate(db));
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM workspaces"), 1);

  // Another default workspace keeps the insert from adding a second one.
  ok(db.execute_batch("DELETE FROM workspaces; INSERT INTO workspaces(id,name,is_default,created_at) "
                      "VALUES('mine','我的',1,5);"));
  ok(migrate(db));
  // "mine" alone shows that the test for an existing default goes by the is_default mark and not
  // by the id workspace-default.
  EXPECT_EQ(query_text(db, "SELECT group_concat(id) FROM workspaces"), "mine");
}

TEST(MigrationTest, ANewerDatabaseIsRefusedAndLeftUntouched) {
  testing::TempDir dir;
  const auto path = dir.path() / "client.sqlite";
  auto db = build_database(path, 29);
  // One above the current 29. The schema itself is the current one, so the refusal can only come
  // from the version number.
  ok(db.execute_batch("PRAGMA user_version=30;"));
  const auto listing = testing::schema_listing(db);
  const auto rows = testing::all_rows(db);

  // The backup call does not refuse a newer database; it succeeds without a copy. Refusing is left
  // to migrate().
  ok(backup_before_migration(db, path));
  auto refused = migrate(db);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StoreError::message("研究库来自较新版本，请升级应用"));
  // Neither the version number nor a table nor a row may change, so that the newer application can
  // go on using the file.
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 30);
  EXPECT_EQ(testing::schema_listing(db), listing);
  EXPECT_EQ(testing::all_rows(db), rows);
  EXPECT_TRUE(backups_in(dir.path()).empty());
}

TEST(MigrationTest, AFailingLateStepRollsTheWholeUpgradeBack) {
  testing::TempDir dir;
  const auto path = dir.path() / "client.sqlite";
  auto db = build_database(path, 20);
  // Step 25 creates an index of this name.
  ok(db.execute_batch("CREATE TABLE desktop_notifications_delivery(x);"));
  // Taken after the extra table is created, because that table belongs to the state the rollback
  // must restore.
  const auto listing = testing::schema_listing(db);
  const auto rows = testing::all_rows(db);

  ok(backup_before_migration(db, path));
  auto failed = migrate(db);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Sqlite);
  // The error must pass on SQLite's own text, which names the object that was in the way.
  EXPECT_NE(failed.error().text().find("desktop_notifications_delivery"), std::string::npos)
      << failed.error().text();
  // The failed upgrade must close its transaction too, or the connection would be left inside it.
  EXPECT_TRUE(db.is_autocommit());
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 20);
  EXPECT_EQ(testing::listing_difference(listing, testing::schema_listing(db)), "");
  EXPECT_EQ(testing::all_rows(db), rows);  // not even the default workspace
  const auto backups = backups_in(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  // The copy from version 20 is named for target 23 and stays after the failure; the rollback does
  // not delete it.
  EXPECT_TRUE(backups[0].filename().string().starts_with("client.before-v23-"));
}

TEST(MigrationTest, BackupPathReplacesTheExtension) {
  const std::string id = "0b5c8f2e-3a51-4c7d-9e0f-1a2b3c4d5e6f";
  EXPECT_EQ(backup_path("/p/client.sqlite", 20, id), "/p/client.before-v20-" + id + ".sqlite");
  // With no extension to replace, the suffix is simply appended and the copy still ends in
  // .sqlite.
  EXPECT_EQ(backup_path("/p/client", 23, id), "/p/client.before-v23-" + id + ".sqlite");
}

TEST(MigrationTest, ACopyThatCannotBeWrittenIsAnSqliteError) {
  testing::TempDir dir;
  const auto path = dir.path() / "client.sqlite";
  // Version 24 is one for which a copy is due, with target 25. At a version without a copy the
  // call would succeed and never touch the missing folder.
  auto db = build_database(path, 24);
  // Named after a database in a folder that does not exist, the copy cannot
  // be created.
  auto failed = backup_before_migration(db, dir.path() / "missing" / "client.sqlite");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Sqlite);
  // The failure concerns the copy alone: the open database can still be read and keeps its
  // version.
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 24);
}

}  // namespace
}  // namespace kestrova::core
