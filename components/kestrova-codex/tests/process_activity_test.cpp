#include "kestrova/codex/process_activity.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "engine_harness.hpp"
#include "kestrova/codex/process_job.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;
using platform::ProcessEntry;
using platform::ProcessSnapshot;

// Engine 10, its shell 11 (asleep, or in the state `shell`).
ProcessSnapshot tree(std::initializer_list<std::pair<const std::uint32_t, ProcessEntry>> extra, char shell = 'S') {
  ProcessSnapshot snapshot = {{1, {"init", 0}}, {10, {"codex", 1}}, {11, {"bash", 10, shell}}};
  snapshot.insert(extra);
  return snapshot;
}

TEST(ProcessActivity, TreeBusy) {
  struct Case {
    const char* name;
    std::string shell;
    std::vector<std::uint32_t> job;
    ProcessSnapshot snapshot;
    bool busy;
    bool awake_shell_busy = false;
  };
  const std::vector<Case> cases = {
      {"engine, shell and a console host", "BASH", {10, 11, 12}, tree({{12, {"conhost.exe", 11}}}), false},
      {"a tool host beside the idle shell", "bash", {10, 11, 12}, tree({{12, {"kestrova-tool-host", 10}}}), false},
      {"a command under the shell", "bash", {10, 11, 12}, tree({{12, {"python3", 11}}}), true},
      {"a grandchild of the shell", "bash", {10, 11, 12, 13}, tree({{12, {"sh", 11}}, {13, {"sleep", 12}}}), true},
      {"no shell of that name", "zsh", {10, 11}, tree({}), true},
      {"a process whose parent is gone", "bash", {10, 11, 12}, tree({{12, {"sleep", 99}}}), true},
      {"a loop of parents", "bash", {10, 11, 12, 13}, tree({{12, {"a", 13}}, {13, {"b", 12}}}), true},
      {"an empty job", "bash", {}, tree({}), true},
      {"an empty snapshot", "bash", {10, 11}, {}, true},
      // The shell's own state counts only when asked for.
      {"a shell running a loop of builtins", "bash", {10, 11}, tree({}, 'R'), false},
      {"the same, its state asked for", "bash", {10, 11}, tree({}, 'R'), true, true},
      {"a shell in a disk wait, its state asked for", "bash", {10, 11}, tree({}, 'D'), true, true},
      {"a sleeping shell, its state asked for", "bash", {10, 11}, tree({}), false, true},
      {"a sleeping shell with a command below", "bash", {10, 11, 12}, tree({{12, {"sleep", 11}}}), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_activity::tree_busy(10, c.shell, c.job, c.snapshot, c.awake_shell_busy), c.busy) << c.name;
  }
}

// A look at the shell: a child that has ended but is not reaped yet (left out
// of the job) still counts, and the shell's CPU time comes along.
TEST(ProcessActivity, ALookAtTheShellCountsAnEndedChildAndGivesItsCpuTime) {
  auto quiet = tree({});
  quiet.at(11).cpu_ticks = 42;
  auto look = process_activity::look_at_shell(10, "bash", {10, 11}, quiet);
  EXPECT_FALSE(look.busy);
  EXPECT_EQ(look.shell, 11u);
  EXPECT_EQ(look.cpu_ticks, 42u);
  EXPECT_TRUE(process_activity::look_at_shell(10, "bash", {10, 11}, tree({{12, {"", 11, 'Z'}}})).busy);
  auto missing = process_activity::look_at_shell(10, "zsh", {10, 11}, quiet);
  EXPECT_TRUE(missing.busy);
  EXPECT_EQ(missing.shell, 0u);
}

class ProcessActivityTest : public testing::EngineHarness {};

// The id of a process of the engine's job named `name`, 0 when there is none.
std::uint32_t job_process(CodexEngine& engine, std::string_view name) {
  auto ids = process_job::list_process_ids(engine.job()).value();
  auto snapshot = process_activity::snapshot_processes().value();
  const auto found =
      std::ranges::find_if(ids, [&](std::uint32_t pid) { return snapshot.contains(pid) && snapshot[pid].name == name; });
  return found == ids.end() ? 0 : *found;
}

bool job_has(CodexEngine& engine, std::string_view name) { return job_process(engine, name) != 0; }

// Polls `condition` for at most 20 s (a busy machine's).
template <class Condition>
bool eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A real tree: the engine, its shell, a command; then a double-forked orphan
// that only the job still knows.
TEST_F(ProcessActivityTest, ARealTreeIsBusyWhileItsCommandRunsAndEndsWithTheJob) {
  test_support::FakeEngineScenario scenario(json{
      {"rules",
       {{{"method", "shell"}, {"steps", {{{"spawn", {"bash", "-c", "sleep 60; read line"}}}, {{"reply", 1}}}}},
        {{"method", "orphan"}, {"steps", {{{"spawn", {"sh", "-c", "sleep 30 & exit 0"}}}, {{"reply", 1}}}}}}}});
  auto engine = start_fake(scenario);
  ASSERT_TRUE(run(engine->initialize()));
  ASSERT_TRUE(run(requests::call(engine->request_path(), "shell", json::object())));

  ASSERT_TRUE(eventually([&] { return job_has(*engine, "sleep"); }));
  EXPECT_TRUE(process_activity::engine_busy(*engine, "bash").value());
  // The command ends; the shell waits for a line.
  const std::uint32_t command = job_process(*engine, "sleep");
  ASSERT_NE(command, 0u);
  ::kill(static_cast<pid_t>(command), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !job_has(*engine, "sleep"); }));
  EXPECT_FALSE(process_activity::engine_busy(*engine, "bash").value());

  ASSERT_TRUE(run(requests::call(engine->request_path(), "orphan", json::object())));
  std::uint32_t orphan = 0;
  ASSERT_TRUE(eventually([&] {
    auto snapshot = process_activity::snapshot_processes().value();
    auto ids = process_job::list_process_ids(engine->job()).value();
    // An orphan is handed to the keeper that holds the engine in its job.
    const std::uint32_t keeper = snapshot[engine->process_id()].parent;
    for (auto pid : ids) {
      if (snapshot[pid].name == "sleep" && snapshot[pid].parent == keeper) orphan = pid;
    }
    return orphan != 0;
  }));
  EXPECT_TRUE(process_activity::engine_busy(*engine, "bash").value());  // not traceable to the engine

  ASSERT_TRUE(run(engine->shutdown()));
  EXPECT_TRUE(process_job::list_process_ids(engine->job()).value().empty());
  auto stat = platform::read_process_stat(static_cast<pid_t>(orphan));
  EXPECT_FALSE(stat) << "the orphan outlived the job or was left unreaped";
}

}  // namespace
}  // namespace kestrova::codex
