/*
 * These tests read, save and probe the stored execution-environment record. The load and save
 * tests work on a bare folder, while the fixture tests open a runtime over test doubles and drive
 * it through a check. A successful check passes through the record in memory, the file on disk and
 * the change subscription, and the revision counts those steps. The doubles hold a probe back
 * until the test lets it end, so the state in the middle of a probe can be looked at.
 */
#include "kestrova/runtime/profiles/environment.hpp"

#include <gtest/gtest.h>

#include "runtime_testing.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using namespace runtime_testing;
using profiles_testing::read_file;
using profiles_testing::TempDir;
using profiles_testing::write_file;
using State = ExecutionEnvironmentState;

// A stored "ready" opens as checking, so readiness has to be established again in this run. A
// stored "checking" means that a probe never finished, and it opens as failed with the interrupted
// text.
TEST(EnvironmentLoad, StoredRecordsOpenAsTheTableSays) {
  struct Case {
    std::string name;
    bool enabled;
    // Receives the path of the record file itself, so a row can write it, leave it missing or put
    // a folder there.
    std::function<void(const fs::path&)> prepare;
    State status;
    std::optional<std::string> message;
  };
  // The inner lambda copies the text, because the parameter is gone by the time the row's function
  // runs.
  auto stored = [](std::string text) { return [text](const fs::path& file) { write_file(file, text); }; };
  const std::vector<Case> cases = {
      {"guest", false, stored(R"({"status":"failed","revision":4,"message":"x"})"), State::disabled, std::nullopt},
      {"missing", true, [](const fs::path&) {}, State::checking, std::nullopt},
      {"ready", true, stored(R"({"status":"ready","revision":9,"message":null})"), State::checking, std::nullopt},
      {"checking", true, stored(R"({"status":"checking","revision":2,"message":null})"), State::failed,
       std::string(kEnvironmentInterrupted)},
      {"failed", true, stored(R"({"status":"failed","revision":3,"message":"缺少 uv"})"), State::failed, "缺少 uv"},
      {"corrupt", true, stored(R"({"status":"bogus","revision":1,"message":null})"), State::failed,
       std::string(kEnvironmentCorrupt)},
      {"extra key", true, stored(R"({"status":"ready","revision":1,"message":null,"x":1})"), State::failed,
       std::string(kEnvironmentCorrupt)},
      {"folder at the file", true, [](const fs::path& file) { fs::create_directories(file / "inner"); },
       State::failed, std::string(kEnvironmentUnreadable)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.prepare(dir.path() / kEnvironmentFile);
    const auto record = terminal_activity::load_environment_state(dir.path(), c.enabled);
    EXPECT_EQ(record.status, c.status) << c.name;
    EXPECT_EQ(record.message, c.message) << c.name;
    // The revision starts over at each load: the stored 4, 9, 2 and 3 all open as 1.
    EXPECT_EQ(record.revision, 1u) << c.name;
  }
}

TEST(EnvironmentSave, WritesTheCompactRecordAndAFolderAtTheTargetFailsWithBothTexts) {
  TempDir dir;
  auto record = terminal_activity::load_environment_state(dir.path(), true);
  // The load gave revision 1, so this first save writes 2.
  ASSERT_TRUE(terminal_activity::save_environment_state(record, State::failed, "缺少 uv"));
  EXPECT_EQ(read_file(dir.path() / kEnvironmentFile), R"({"status":"failed","revision":2,"message":"缺少 uv"})");
  EXPECT_FALSE(fs::exists(dir.path() / "execution-environment.next"));

  // The file must go first, since a folder cannot be created over it. The folder then keeps the
  // next save from putting its file in place.
  fs::remove(dir.path() / kEnvironmentFile);
  fs::create_directories(dir.path() / kEnvironmentFile / "inner");
  auto saved = terminal_activity::save_environment_state(record, State::checking, std::nullopt);
  ASSERT_FALSE(saved);
  // A failed save has two texts: this one goes to the caller, and another stays in the record as
  // its message. The requested checking state is dropped for failed, yet the revision still moves
  // from 2 to 3.
  EXPECT_EQ(saved.error(), kEnvironmentSaveFailed);
  EXPECT_EQ(record.status, State::failed);
  EXPECT_EQ(record.message, kEnvironmentSaveFailedMessage);
  EXPECT_EQ(record.revision, 3u);
}

// Members are destroyed in reverse order, so the doubles go before the loop their table was built
// with, and the folder goes last.
class EnvironmentCheckTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProfileRuntime> open(ProfileConfig config) {
    auto runtime = ProfileRuntime::open(std::move(config), provider_list(), doubles.table(loop));
    EXPECT_TRUE(runtime) << runtime.error();
    return *runtime;
  }
  TempDir dir;
  Loop loop;
  Doubles doubles;
};

TEST_F(EnvironmentCheckTest, AGuestIsDisabledAndNeverChecks) {
  ProfileConfig config = account_config(dir.path());
  // Without the account tool path the profile counts as a guest. Even a forced check then succeeds
  // without doing anything.
  config.account_tool_path.reset();
  auto runtime = open(config);
  EXPECT_TRUE(environment::check(*runtime, true));
  EXPECT_EQ(environment::status(*runtime).status, State::disabled);
  EXPECT_EQ(doubles.probes.load(), 0);
}

TEST_F(EnvironmentCheckTest, AProbeRunsOnceAndEveryChangeRaisesTheRevisionByOne) {
  auto runtime = open(account_config(dir.path()));
  EXPECT_EQ(environment::status(*runtime), (ExecutionEnvironmentStatus{State::checking, 1, std::nullopt}));
  auto changes = subscribe_changes(*runtime);
  // The record is still checking, so no force is needed to start the probe. The start alone raises
  // the revision from 1 to 2.
  ASSERT_TRUE(environment::check(*runtime, false));
  EXPECT_EQ(environment::status(*runtime).revision, 2u);
  EXPECT_TRUE(changes.try_recv().has_value());
  // Mid-probe: a second check, and a turn, wait for it.
  EXPECT_EQ(environment::check(*runtime, true).error(), kEnvironmentTaskRunning);
  EXPECT_EQ(doubles.probes.load(), 1);

  // The outcome is set while the probe is still held. Were the probe released first, it could end
  // with the earlier outcome.
  doubles.probe_outcome = std::unexpected(std::string("uv 无法运行 sk-secret"));
  doubles.tasks_end.set = true;
  ASSERT_TRUE(eventually([&] { return environment::status(*runtime).status == State::failed; }));
  // The key-like word is redacted before the message is kept, so neither the record nor the file
  // below contains it.
  EXPECT_EQ(environment::status(*runtime),
            (ExecutionEnvironmentStatus{State::failed, 3, "uv 无法运行 [REDACTED]"}));
  EXPECT_EQ(read_file(dir.path() / kEnvironmentFile),
            R"({"status":"failed","revision":3,"message":"uv 无法运行 [REDACTED]"})");

  // Without force a failed environment stays; with force a probe starts.
  ASSERT_TRUE(eventually([&] {
    // The status turns failed before the task has left the gate. Checking again too early could be
    // answered with the task-running text.
    auto gate = runtime->execution_gate().try_lock();
    return gate && !gate->any_running();
  }));
  ASSERT_TRUE(environment::check(*runtime, false));
  EXPECT_EQ(doubles.probes.load(), 1);
  doubles.probe_outcome = {};
  ASSERT_TRUE(environment::check(*runtime, true));
  ASSERT_TRUE(eventually([&] { return environment::status(*runtime).status == State::ready; }));
  // The failure left 3, the forced start made it 4 and the ready result 5. The check without force
  // added nothing.
  EXPECT_EQ(environment::status(*runtime).revision, 5u);
}

TEST_F(EnvironmentCheckTest, RefusalsComeBeforeAnyChange) {
  auto runtime = open(account_config(dir.path()));
  doubles.busy = "模型测试进行中";
  EXPECT_EQ(environment::check(*runtime, true).error(), "模型测试进行中");
  // Cleared so that the next refusal can come from closing alone.
  doubles.busy.reset();
  runtime->set_closing();
  EXPECT_EQ(environment::check(*runtime, true).error(), kEnvironmentClosing);
  EXPECT_EQ(environment::status(*runtime).revision, 1u);
}

TEST_F(EnvironmentCheckTest, ASaveFailureAtTheStartTurnsTheRecordFailed) {
  auto runtime = open(account_config(dir.path()));
  // The folder is made after the open, which therefore found no file and gave checking at revision
  // 1. Made earlier, it would have opened the record as failed already.
  fs::create_directories(dir.path() / kEnvironmentFile / "inner");
  EXPECT_EQ(environment::check(*runtime, false).error(), kEnvironmentSaveFailed);
  EXPECT_EQ(environment::status(*runtime),
            (ExecutionEnvironmentStatus{State::failed, 2, std::string(kEnvironmentSaveFailedMessage)}));
  // The start is saved before the probe is launched, so a save that fails means no probe at all.
  EXPECT_EQ(doubles.probes.load(), 0);
}

}  // namespace
}  // namespace kestrova::runtime
