/*
 * Opens runtimes over a temporary folder and checks what an opening repairs, when a send is
 * refused, and how settings, tools and run folders work on an open runtime. Work outside the
 * runtime is replaced by doubles, whose function table is passed to each open: the tests steer
 * them through fields such as busy and reconciled, and read counters such as turns and purges. An
 * open runtime holds its database, so a test that opens the same profile again must first let go
 * of the earlier runtime.
 */
#include "kestrova/runtime/profiles/profile_runtime.hpp"

#include <gtest/gtest.h>

#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"

#include <functional>

#include "kestrova/codex/managed_versions.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/sqlite.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/locks.hpp"
#include "kestrova/core/storage/storage_records.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/product_skills.hpp"
#include "runtime_testing.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using namespace runtime_testing;
using profiles_testing::TempDir;

class ProfileRuntimeTest : public ::testing::Test {
 protected:
  // Gives null after a failed open, so the caller can assert on the result instead of reading a
  // missing value.
  std::shared_ptr<ProfileRuntime> open(ProfileConfig config, ProviderCatalog catalog = provider_list()) {
    auto runtime = ProfileRuntime::open(std::move(config), std::move(catalog), doubles.table(loop));
    EXPECT_TRUE(runtime) << runtime.error();
    return runtime ? *runtime : nullptr;
  }
  // An account runtime whose every send check passes.
  std::shared_ptr<ProfileRuntime> ready_runtime() {
    auto runtime = open(account_config(dir.path()));
    runtime->set_research_data(std::make_shared<ReadyData>());
    // Set before the check, so the probe can end as soon as it starts.
    doubles.tasks_end.set = true;
    doubles.probe_outcome = {};
    EXPECT_TRUE(environment::check(*runtime, false));
    // Ready, and the probe task (which holds the runtime) is gone.
    EXPECT_TRUE(eventually([&] {
      auto gate = runtime->execution_gate().try_lock();
      return gate && !gate->any_running();
    }));
    EXPECT_EQ(environment::status(*runtime).status, ExecutionEnvironmentState::ready);
    // Cleared again, so that a turn started by the test keeps running until the test lets it end.
    doubles.tasks_end.set = false;
    return runtime;
  }

  TempDir dir;
  Loop loop;
  Doubles doubles;
};

TEST_F(ProfileRuntimeTest, OpenWhileAnotherHolderHasTheDatabaseFailsWithTheLockText) {
  auto first = open(account_config(dir.path()));
  auto second = ProfileRuntime::open(account_config(dir.path()), provider_list(), doubles.table(loop));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), core::kStoreInUseMessage);
  // Only the first open purged. The second was stopped by the lock before it could touch the
  // credentials.
  EXPECT_EQ(doubles.purges.load(), 1);  // the failed open got no further
  // Dropping the only reference closes the runtime and frees the database, so the next open
  // succeeds.
  first.reset();
  EXPECT_TRUE(ProfileRuntime::open(account_config(dir.path()), provider_list(), doubles.table(loop)));
}

// An engine killed while it filled its state database left its claim on
// that work: the opening, with no engine running, makes the claim old so
// that the next engine takes it at once rather than waiting for the dead one
// and giving up; a claim an engine still holds stays.
TEST_F(ProfileRuntimeTest, OpeningReleasesTheStateFillClaimOfAKilledEngine) {
  ProfileConfig config = account_config(dir.path());
  const fs::path agent = core::storage_paths::agent_dir(config.profile_dir);
  const fs::path database = agent / "sqlite" / "state_5.sqlite";
  fs::create_directories(database.parent_path());
  {
    // The inner scope closes this connection before the runtime is opened.
    auto made = core::Connection::open(database);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->execute_batch(
        "CREATE TABLE backfill_state (id INTEGER PRIMARY KEY CHECK (id = 1), status TEXT NOT NULL,"
        " last_watermark TEXT, last_success_at INTEGER, updated_at INTEGER NOT NULL);"
        "INSERT INTO backfill_state VALUES (1, 'running', 'w', NULL, 1798749433);"));
  }
  // Reads the row through a fresh connection each time and gives status and time as one text, such
  // as "running 0".
  const auto claim = [&] {
    auto read = core::Connection::open(database);
    EXPECT_TRUE(read);
    auto row = read->query_row("SELECT status, updated_at FROM backfill_state", [](const core::Row& r) {
      return core::StoreResult<std::string>(r.text(0).value_or("?") + " " + std::to_string(r.integer(1).value_or(-1)));
    });
    return row ? *row : std::string("unreadable");
  };
  {
    // An engine still runs on the folder: its claim is its own.
    auto engine = platform::File::open_or_create(agent / ".kestrova-lock");
    ASSERT_TRUE(engine);
    // The shared lock marks a running engine. It ends with this scope, so the opening after it
    // finds no engine.
    ASSERT_TRUE(platform::lock_file(*engine, platform::LockKind::shared, platform::LockWait::fail_now));
    // The runtime lives only for this statement, which frees the database for the next opening.
    ASSERT_TRUE(open(config));
    EXPECT_EQ(claim(), "running 1798749433");
  }
  ASSERT_TRUE(open(config));
  // Only the time is set back, to 0. The status stays running, so the fill still counts as
  // unfinished.
  EXPECT_EQ(claim(), "running 0");
  // A fill that ended is left as it is.
  {
    auto done = core::Connection::open(database);
    // With the status changed, the row no longer matches a claim, and the next opening must leave
    // even the old time 5 alone.
    ASSERT_TRUE(done && done->execute("UPDATE backfill_state SET status = 'complete', updated_at = 5"));
  }
  ASSERT_TRUE(open(config));
  EXPECT_EQ(claim(), "complete 5");
}

TEST_F(ProfileRuntimeTest, OpenWithAPrivateGitPreparesTheProjectRepository) {
  ProfileConfig config = account_config(dir.path());
  // Without a git path the research folder is not touched.
  ASSERT_TRUE(ProfileRuntime::open(config, provider_list(), doubles.table(loop)));
  EXPECT_FALSE(std::filesystem::exists(config.profile_dir / "research"));
  // The first path does not exist and the second is relative. Both are refused with the same text,
  // and the open fails as a whole.
  for (const std::filesystem::path& git : {dir.path() / "no-git", std::filesystem::path("usr/bin/git")}) {
    config.private_git_path = git;
    auto refused = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
    ASSERT_FALSE(refused) << git;
    EXPECT_EQ(refused.error(), "缺少应用私有 Git，请修复安装");
  }

  // From here on the test needs a real git at this place.
  config.private_git_path = "/usr/bin/git";
  auto runtime = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
  ASSERT_TRUE(runtime) << runtime.error();
  const auto repository = core::storage_paths::repository_dir(
      core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir));
  EXPECT_TRUE(std::filesystem::exists(repository / "HEAD"));

  // A second open leaves the repository as it was.
  const std::string head = profiles_testing::read_file(repository / "HEAD");
  const std::string config_text = profiles_testing::read_file(repository / "config");
  std::filesystem::create_directories(repository / "refs" / "heads");
  // No commit has this id. The file is there to show by its unchanged bytes that a second open
  // does not build the repository anew.
  profiles_testing::write_file(repository / "refs" / "heads" / "kept", "0123456789012345678901234567890123456789\n");
  // The arrow reaches through the result to the shared pointer, so this drops the runtime and
  // frees the database before the next open.
  runtime->reset();
  ASSERT_TRUE(ProfileRuntime::open(config, provider_list(), doubles.table(loop)));
  EXPECT_EQ(profiles_testing::read_file(repository / "HEAD"), head);
  EXPECT_EQ(profiles_testing::read_file(repository / "config"), config_text);
  EXPECT_EQ(profiles_testing::read_file(repository / "refs" / "heads" / "kept"),
            "0123456789012345678901234567890123456789\n");
}

// A switch of the research source that stopped before its active state was
// written is rolled back when the runtime opens: the account branch goes back
// and the journal goes, the source's files as they are.
TEST_F(ProfileRuntimeTest, OpeningSettlesAnInterruptedSwitchOfTheResearchSource) {
  namespace fs = std::filesystem;
  ProfileConfig config = account_config(dir.path());
  config.private_git_path = "/usr/bin/git";
  // Opened once to create the repository and closed at once, so the interrupted state can be built
  // by hand.
  ASSERT_TRUE(ProfileRuntime::open(config, provider_list(), doubles.table(loop)));
  const auto paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  auto repository = core::project_repository::init_bare("/usr/bin/git", core::storage_paths::repository_dir(paths));
  ASSERT_TRUE(repository) << repository.error();
  const fs::path source = paths.research / "source";
  fs::create_directories(source);
  profiles_testing::write_file(source / "main.py", "v1\n");
  auto before = core::project_repository::commit_snapshot(*repository, source, std::nullopt, "refs/heads/account");
  ASSERT_TRUE(before) << before.error();
  const fs::path next = dir.path() / "next";
  fs::create_directories(next);
  profiles_testing::write_file(next / "main.py", "v2\n");
  auto after = core::project_repository::commit_snapshot(*repository, next, *before, "refs/heads/next");
  ASSERT_TRUE(after) << after.error();
  // Moves the account branch to the new version while the source folder still has v1, the state a
  // switch leaves when it stops halfway.
  ASSERT_TRUE(core::project_git::run_in_repository(*repository, {"update-ref", "refs/heads/account", *after}));
  auto before_files = core::project_files::snapshot_directory(source);
  auto after_files = core::project_files::snapshot_directory(next);
  ASSERT_TRUE(before_files && after_files);
  const fs::path journal = paths.research / "state" / "git-activation.json";
  fs::create_directories(journal.parent_path());
  // The journal names both commits and both sets of files, which is what the opening needs to tell
  // how far the switch got.
  ASSERT_TRUE(core::write_json_atomically(
      journal, core::Journal{source.string(), *before, *after, *before_files, *after_files, std::nullopt}));

  auto runtime = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_FALSE(fs::exists(journal));
  // The branch is back at the commit from before the switch, matching the v1 that never left the
  // source folder.
  EXPECT_EQ(core::project_git::rev_parse_verify(*repository, "refs/heads/account").value_or(""), *before);
  EXPECT_EQ(profiles_testing::read_file(source / "main.py"), "v1\n");
}

// The desktop killed while a switch's reset wrote the source work tree: the
// journal, files of both versions, the one at hand empty, and git's locks on
// the work tree's index and the branch. The account opens with all of it
// settled back to the version before. A file the user changed meanwhile
// stops the settling, not the opening: it stays, and so does the journal.
TEST_F(ProfileRuntimeTest, OpeningClearsAKilledGitsLocksAndSettlesAHalfWrittenSwitch) {
  namespace fs = std::filesystem;
  namespace repo = core::project_repository;
  ProfileConfig config = account_config(dir.path());
  config.private_git_path = "/usr/bin/git";
  ASSERT_TRUE(ProfileRuntime::open(config, provider_list(), doubles.table(loop)));
  const auto paths = core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  auto repository = repo::init_bare("/usr/bin/git", core::storage_paths::repository_dir(paths));
  ASSERT_TRUE(repository) << repository.error();
  // Writes the files into a folder and commits them on a branch of the same name. A failed commit
  // is reported here and gives an empty id.
  const auto commit_of = [&](const std::map<std::string, std::string>& files, const std::optional<std::string>& parent,
                             const std::string& name) {
    const fs::path folder = dir.path() / name;
    fs::create_directories(folder);
    for (const auto& [path, content] : files) profiles_testing::write_file(folder / path, content);
    auto made = repo::commit_snapshot(*repository, folder, parent, "refs/heads/" + name);
    EXPECT_TRUE(made) << made.error();
    return made.value_or("");
  };
  const std::string before = commit_of({{"a.py", "a1\n"}, {"b.py", "b1\n"}, {"c.py", "c1\n"}}, std::nullopt, "one");
  const std::string after = commit_of({{"a.py", "a2\n"}, {"b.py", "b2\n"}, {"c.py", "c2\n"}}, before, "two");
  // Turns the source folder into a work tree of the repository at the earlier version. The
  // snapshot of it below is taken before anything is changed.
  auto adopted = repo::adopt_directory(*repository, paths.research, before);
  ASSERT_TRUE(adopted) << adopted.error();
  const fs::path source = paths.research / "source";
  auto before_files = core::project_files::snapshot_directory(source);
  auto after_files = core::project_files::snapshot_directory(dir.path() / "two");
  ASSERT_TRUE(before_files && after_files);
  const fs::path journal = paths.research / "state" / "git-activation.json";
  // Git keeps a linked work tree's index in this folder of the repository, so the lock of a killed
  // reset lies here and not in the source folder.
  const fs::path registration = repository->repository / "worktrees" / "source";
  fs::create_directories(journal.parent_path());
  // The plain round must come first: it ends with all files at the earlier version, which is where
  // the round with the user's edit starts.
  for (const bool users_edit : {false, true}) {
    SCOPED_TRACE(users_edit ? "a user's edit" : "the switch's own files");
    // Written in each round, because the first settling removes it.
    ASSERT_TRUE(core::write_json_atomically(journal, core::Journal{source.string(), before, after, *before_files,
                                                                   *after_files, nlohmann::json{{"build", "x"}}}));
    // The three files are now in three states: a.py already new, b.py empty or edited by the user,
    // c.py still old.
    profiles_testing::write_file(source / "a.py", "a2\n");
    profiles_testing::write_file(source / "b.py", users_edit ? "mine\n" : "");
    for (const fs::path& lock : {registration / "index.lock", repository->repository / "refs/heads/account.lock"}) {
      // An empty file is enough, since git takes the mere existence of a lock file as the lock.
      profiles_testing::write_file(lock, "");
    }

    auto runtime = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
    ASSERT_TRUE(runtime) << runtime.error();
    // The locks go in both rounds, even when the settling itself is stopped.
    EXPECT_FALSE(fs::exists(registration / "index.lock"));
    EXPECT_FALSE(fs::exists(repository->repository / "refs/heads/account.lock"));
    EXPECT_EQ(fs::exists(journal), users_edit);
    EXPECT_EQ(profiles_testing::read_file(source / "b.py"), users_edit ? "mine\n" : "b1\n");
    // With a user's edit nothing is rolled back, not even a.py, which could have been. The
    // settling is done for all files or for none.
    EXPECT_EQ(profiles_testing::read_file(source / "a.py"), users_edit ? "a2\n" : "a1\n");
    EXPECT_EQ(core::project_git::rev_parse_verify(*repository, "refs/heads/account").value_or(""), before);
  }
}

// The connections in the report's first list share one sentence, with their names joined by "、".
// An earlier catalog notice comes first, then this sentence, then the mixed-key one, separated by
// spaces.
TEST_F(ProfileRuntimeTest, ReconciledConnectionsBecomeTheNotice) {
  const std::string changed = "甲、乙 的服务地址或协议已变更，原连接已保留；请更新连接以使用新入口。";
  const std::string mixed = "丙：" + std::string(kMixedConnectionKeys);
  struct Case {
    ConnectionReport report;
    std::optional<std::string> earlier;
    std::string expected;
  };
  const Case cases[] = {
      {{{"甲", "乙"}, {}}, std::nullopt, changed},
      {{{"甲", "乙"}, {}}, "目录已更新", "目录已更新 " + changed},
      {{{}, {"丙"}}, std::nullopt, mixed},
      {{{"甲", "乙"}, {"丙"}}, "目录已更新", "目录已更新 " + changed + " " + mixed},
  };
  for (const Case& c : cases) {
    doubles.reconciled = c.report;
    auto runtime = open(account_config(dir.path()), provider_list(c.earlier));
    EXPECT_EQ(runtime->catalog_state().notice, c.expected);
    // The catalog holds a string only when it could not be built. A notice alone must leave the
    // catalog usable.
    EXPECT_FALSE(std::holds_alternative<std::string>(runtime->catalog_state().catalog)) << c.expected;
  }
  // When reconciling fails the runtime still opens, and the error text takes the place of the
  // catalog.
  doubles.reconciled = std::unexpected(std::string("连接表损坏"));
  auto failed = open(account_config(dir.path()));
  EXPECT_EQ(std::get<std::string>(failed->catalog_state().catalog), "连接表损坏");
}

// A function missing from the table neither crashes nor stops the opening. It shows up as a text
// where its result would have been used: in the catalog, or as the refusal of a send or a check.
TEST_F(ProfileRuntimeTest, AnEmptyTableEntryAnswersItsOwnersText) {
  RuntimeFunctions functions = doubles.table(loop);
  functions.reconcile_credentials = nullptr;
  functions.purge_orphan_credentials = nullptr;
  functions.busy_reason = nullptr;
  auto runtime = ProfileRuntime::open(account_config(dir.path()), provider_list(), functions);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(std::get<std::string>((*runtime)->catalog_state().catalog), kReconcileMissing);
  EXPECT_EQ((*runtime)->send(new_thread_request()).error(), kBusyReasonMissing);
  EXPECT_EQ(environment::check(**runtime, true).error(), kBusyReasonMissing);
}

// Each row's condition is set together with every later row's: the row's
// own text must win.
TEST_F(ProfileRuntimeTest, SendRefusesInOrder) {
  // Declared before the rows because their lambdas capture it by reference, and so act on
  // whichever runtime the loop has just opened.
  std::shared_ptr<ProfileRuntime> runtime;
  using Set = std::function<void()>;
  struct Row {
    std::string expected;
    Set breaks;
  };
  ProfileConfig modelless = account_config(dir.path(), "other");
  const std::vector<Row> rows = {
      {"正在维护本地会话或记忆，请稍后再试", [&] { doubles.busy = "正在维护本地会话或记忆，请稍后再试"; }},
      {std::string(kSendClosing), [&] { runtime->set_closing(); }},
      {std::string(kDataNotReady), [&] { runtime->set_research_data(nullptr); }},
      {std::string(kSendEnvironmentNotReady),
       [&] {
         // The record is shared with the probe task, so it is changed only under this mutex.
         std::lock_guard lock(runtime->environment_mutex());
         runtime->environment_record().status = ExecutionEnvironmentState::failed;
       }},
  };
  for (std::size_t row = 0; row < rows.size(); ++row) {
    // The old runtime must be gone before the next opens on the same profile. The busy text must
    // be cleared as well, or the environment check in ready_runtime would be refused.
    runtime.reset();
    doubles.busy.reset();
    runtime = ready_runtime();
    // Row 0 sets all four conditions and the last row only its own. If two checks changed places,
    // an earlier row would get a later row's text.
    for (std::size_t later = row; later < rows.size(); ++later) rows[later].breaks();
    auto sent = runtime->send(new_thread_request());
    ASSERT_FALSE(sent) << rows[row].expected;
    EXPECT_EQ(sent.error(), rows[row].expected);
  }
  doubles.busy.reset();
  // No start-up model comes after everything else.
  modelless.startup_model.reset();
  // Without the tool path this is a guest whose environment is disabled, which does not block a
  // send. The separate profile lets it open while the last runtime above is still alive.
  modelless.account_tool_path.reset();
  auto without_model = open(modelless);
  without_model->set_research_data(std::make_shared<ReadyData>());
  EXPECT_EQ(without_model->send(new_thread_request()).error(), kSendNoModel);
  EXPECT_EQ(doubles.turns.load(), 0);
}

TEST_F(ProfileRuntimeTest, SendStoresTheRedactedTextAndARepeatStartsOneTurn) {
  auto runtime = ready_runtime();
  auto changes = subscribe_changes(*runtime);
  // The same request object is sent twice, so the second send is recognised as a repeat and gets
  // the first run back.
  const core::ComposerRequest request = new_thread_request("key sk-secret here");
  auto first = runtime->send(request);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->prompt, "key [REDACTED] here");
  EXPECT_EQ(first->status, core::RunStatus::queued);
  EXPECT_TRUE(changes.try_recv().has_value());
  auto again = runtime->send(request);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(doubles.turns.load(), 1);
  // The store refuses a second run of the thread while the first is active.
  core::ComposerRequest next = new_thread_request("再来");
  next.thread_id = first->thread_id;
  EXPECT_EQ(runtime->send(next).error(), "本会话已有研究正在执行，请追加消息、停止或等待完成");
  // Lets the held turn end before the fixture is torn down.
  doubles.tasks_end.set = true;
}

TEST_F(ProfileRuntimeTest, RevisionsReachOnlyLaterSubscribersAndKeepTheNewest64) {
  auto runtime = open(account_config(dir.path()));
  // Published before the subscription, so the receiver made next must not get it.
  runtime->publish_revision();  // nobody listens: nothing visible
  auto receiver = subscribe_changes(*runtime);
  EXPECT_FALSE(receiver.try_recv().has_value());
  for (int i = 0; i < 70; ++i) {
    // Each publish follows a bump in the store, so the 70 revisions sent all differ and can be
    // counted.
    runtime->with_store([](core::Store& store) { return store.bump_revision_public(); });
    runtime->publish_revision();
  }
  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  // The 6 revisions that no longer fit, 70 less 64, are reported once, ahead of the ones that were
  // kept.
  EXPECT_EQ(std::get<base::Lagged>(*first).missed, 6u);
  auto oldest = receiver.try_recv();
  auto newest = runtime->with_store([](core::Store& store) { return store.metadata_revision(); });
  // If the newest is 80, the kept ones are 17 to 80, which is 64 values, so the oldest is the
  // newest less 63.
  EXPECT_EQ(std::get<std::uint64_t>(*oldest), static_cast<std::uint64_t>(*newest) - 63);
}

TEST_F(ProfileRuntimeTest, StartupIdentityAndManagedTools) {
  ProfileConfig config = account_config(dir.path());
  auto identity = startup_model_identity(config);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->owner, "kestrova");
  // The key is a hash over three start-up values joined by bars, so a change to one of them gives
  // another identity.
  EXPECT_EQ(identity->key, base::sha256_hex("model-1|http://127.0.0.1:9/v1|high"));
  config.startup_model.reset();
  EXPECT_FALSE(startup_model_identity(config));

  // In the identity this path appears in quotes with each backslash doubled, and a path that is
  // not set appears as None.
  config.managed_tool_path = fs::path("C:\\tools\\uv");
  EXPECT_EQ(managed_tools_identity(config), "Some(\"C:\\\\tools\\\\uv\")|None|Some(\"" +
                                                config.account_tool_path->string() +
                                                "\")|" + std::string(codex::managed_versions::kUv) +
                                                "|0.3.3|windows|x86_64");
  auto runtime = open(config);
  ASSERT_TRUE(runtime->managed_tools());
  EXPECT_EQ(runtime->managed_tools()->path().parent_path(), config.cache_dir / "tools");
  // The tools folder is meant to be kept, unlike the run folders, whose record is marked
  // ephemeral.
  EXPECT_FALSE(runtime->managed_tools()->record().ephemeral);
  auto tools = environment::execution_tools(*runtime);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->managed_tools_dir, runtime->managed_tools()->path());
  // Without a managed tool path there are no execution tools. Another profile name is used because
  // the first runtime is still open.
  EXPECT_FALSE(environment::execution_tools(*open(account_config(dir.path(), "plain"))));
}

TEST_F(ProfileRuntimeTest, ModelSetupNoticeUiStateAndRunDirectories) {
  ProfileConfig config = account_config(dir.path());
  config.model_setup_notice = "请先配置模型";
  auto runtime = open(config);
  EXPECT_EQ(runtime->model_setup_notice(), "请先配置模型");

  ASSERT_TRUE(ui_state::set(*runtime, {{"kestrova.layout", "wide"}}));
  EXPECT_EQ(ui_state::get(*runtime)->at("kestrova.layout"), "wide");
  // A key without the application's own prefix is refused instead of being stored.
  EXPECT_EQ(ui_state::set(*runtime, {{"other.key", "x"}}).error(), core::kInvalidUiStateMessage);

  auto created = run_directory_create(*runtime, "run-1");
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(fs::is_directory(created->path()));
  EXPECT_EQ(created->path().parent_path(), config.temp_dir / "runs");
  EXPECT_TRUE(created->record().ephemeral);
  EXPECT_EQ(*run_directory(*runtime, "run-1"), created->path());
  // The inputs folder is worked out from the temporary folder and the id alone, without a runtime.
  EXPECT_EQ(*run_inputs_directory(config.temp_dir, "run-1"), created->path() / "inputs");
  // The id becomes a folder name, so one with a slash is refused rather than leading into a nested
  // path.
  EXPECT_FALSE(run_directory(*runtime, "bad/id"));
}

TEST_F(ProfileRuntimeTest, GeneralSettingsWithoutDeviceRootUseTheRow) {
  ProfileConfig config = account_config(dir.path());
  // Without a device root the settings live in the profile's database, and no config folder may
  // appear.
  config.device_root.reset();
  auto runtime = open(config);
  auto changes = subscribe_changes(*runtime);
  core::GeneralSettings settings;
  settings.plain_text = true;
  ASSERT_TRUE(general_settings::write_device_settings(*runtime, settings));  // nothing to write
  // The write above succeeded without storing anything, so the old value is still read.
  EXPECT_FALSE(general_settings::load(*runtime)->plain_text);
  ASSERT_TRUE(general_settings::save(*runtime, settings));
  EXPECT_TRUE(general_settings::load(*runtime)->plain_text);
  EXPECT_TRUE(changes.try_recv().has_value());
  // One save gives exactly one notification.
  EXPECT_FALSE(changes.try_recv().has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "config"));
}

TEST_F(ProfileRuntimeTest, GeneralSettingsWithDeviceRootUseTheFile) {
  auto runtime = open(account_config(dir.path()));
  auto changes = subscribe_changes(*runtime);
  core::GeneralSettings settings;
  // Reading a file accepts this editor name, but a save does not.
  settings.open_with = "notepad";
  EXPECT_EQ(general_settings::save(*runtime, settings).error(), core::kInvalidOpenWithOrShell);
  // The settings are checked before anything is written, so a refused save leaves no file and
  // tells no subscriber.
  EXPECT_FALSE(changes.try_recv().has_value());
  EXPECT_FALSE(fs::exists(general_settings::device_settings_file(dir.path())));
  settings.open_with = "vscode";
  ASSERT_TRUE(general_settings::save(*runtime, settings));
  EXPECT_EQ(general_settings::load(*runtime)->open_with, "vscode");
  EXPECT_TRUE(changes.try_recv().has_value());
  EXPECT_FALSE(changes.try_recv().has_value());
}

TEST_F(ProfileRuntimeTest, ManualSkillGoesIntoTheDeviceRootsSkills) {
  auto runtime = open(account_config(dir.path()));
  auto installed = product_skills::install_manual_skill(*runtime);
  ASSERT_TRUE(installed) << installed.error();
  // The install works out its folder from the runtime's own configuration, and with a device root
  // that is the shared folder there and not the profile's.
  EXPECT_EQ(*installed, product_skills::skills_directory(dir.path(), runtime->config().profile_dir));
  EXPECT_TRUE(fs::exists(*installed / "kestrova-manual" / "SKILL.md"));
}

}  // namespace
}  // namespace kestrova::runtime
