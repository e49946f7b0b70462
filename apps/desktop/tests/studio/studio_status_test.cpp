// The studio's managed state on the headless shell with a real guest
// runtime: its construction, its status record and how it is published, and
// the mounted research views.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <barrier>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestrova/base/async/mutex.hpp"
#include "../shell/shell_testing.hpp"
#include "studio_testing.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_runtime.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using shell::testing::DesktopOnHeadlessShell;
using shell::testing::HostFolder;
using shell::testing::shell_answer;
using kestrova::testing::HeadlessShell;

// Checks the studio's state record from its construction to what readers see of it. One test
// builds a Studio directly. The others take it from a started headless shell, after the fixture
// has stopped the guest's studio and noted how many events were already sent. They change the
// record through change(), call publish_status, and compare the studio-changed event and the
// status.json file with it. The last test works on the shell's Views state, where mounting a view
// depends on the profile runtime being free to lease.
constexpr std::string_view kFreshCompact =
    R"({"mode":"","source":"","results":"","build":"","url":"","phase":"","revision":"","code_problem":false,)"
    R"("error":null,"log":null})";
// The form written to status.json: two spaces of indent and no newline at the end. The event and
// the command's answer use the compact form above. Both are compared as whole strings, so the
// order of the fields counts too.
constexpr std::string_view kFreshIndented =
    "{\n  \"mode\": \"\",\n  \"source\": \"\",\n  \"results\": \"\",\n  \"build\": \"\",\n  \"url\": \"\",\n"
    "  \"phase\": \"\",\n  \"revision\": \"\",\n  \"code_problem\": false,\n  \"error\": null,\n  \"log\": null\n}";

// The variables come in through a lookup function, so a case never touches the process
// environment. Without a release variable the folder is research-release beside the program;
// without a node variable the bundled node counts only if its file exists.
TEST(StudioNew, TheReleaseFolderAndTheNodeProgramFollowTheVariablesAndTheProgramFolder) {
  HostFolder folder;
  const fs::path program = folder.program;
  const fs::path bundled = program / "runtime" / "node" / "bin" / "node";
  struct Case {
    std::string label;
    std::map<std::string, std::string> variables;
    bool bundled_node;
    fs::path release;
    std::optional<fs::path> node;
  };
  const std::vector<Case> cases{
      {"nothing", {}, false, program / "research-release", std::nullopt},
      {"the bundled node", {}, true, program / "research-release", bundled},
      {"a node variable is not checked", {{"KESTROVA_NODE_BIN", "/no/such/node"}}, true, program / "research-release",
       fs::path("/no/such/node")},
      {"a release variable", {{"KESTROVA_RESEARCH_RELEASE", "/opt/release"}}, false, "/opt/release", std::nullopt},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    std::error_code ignored;
    // The cases share one program folder. The node file left by the third case would otherwise
    // turn the fourth case's expected nullopt into the bundled path.
    fs::remove_all(program / "runtime", ignored);
    if (one.bundled_node) {
      fs::create_directories(bundled.parent_path());
      // The file is written without an execute permission and is still expected as the node
      // program, so its presence is what decides.
      std::ofstream(bundled) << "#!/bin/sh\n";
    }
    auto variable = [&](std::string_view name) -> std::optional<std::string> {
      auto found = one.variables.find(std::string(name));
      if (found == one.variables.end()) return std::nullopt;
      return found->second;
    };
    auto studio = Studio::create(program, variable);
    EXPECT_EQ(studio->release_folder(), one.release);
    EXPECT_EQ(studio->node_program(), one.node);
    EXPECT_FALSE(studio->running());
    // A new studio's update lock is free, so the first try gets it.
    EXPECT_TRUE(studio->update_lock().try_lock());
  }
}

class StudioStatusTest : public ::testing::Test {
 protected:
  // The order matters: the shell must have started and startup_wait must have answered before the
  // Studio and the profiles are fetched as managed state. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    HeadlessShell& made = desktop.make();
    ASSERT_TRUE(made.start());
    ASSERT_TRUE(shell_answer(made.invoke("startup_wait")).ok);
    studio = made.state<Studio>();
    ASSERT_TRUE(studio) << "registered at start-up";
    profiles = made.state<runtime::RuntimeProfiles>();
    ASSERT_TRUE(profiles);
    // The guest's start-up showed its studio waiting; stopped, the record is
    // empty again.
    ASSERT_EQ(studio_events().size(), 1u);
    EXPECT_EQ(studio_runtime::status(*studio).phase, "waiting");
    // stop is a coroutine. It runs on the desktop's executor while get() blocks this thread until
    // it has ended, and get() rethrows what it threw.
    boost::asio::co_spawn(desktop.runtime().executor(), studio_runtime::stop(*studio), boost::asio::use_future).get();
    // Taken after the stop, so that events sent while stopping are left out of the tests' counts
    // as well.
    start_events = shell().events().size();
  }
  HeadlessShell& shell() { return desktop.shell(); }
  // The studio's events after the set-up.
  std::vector<std::string> studio_events() {
    std::vector<std::string> texts;
    // A copy of the list, so events that arrive during the loop don't disturb it.
    const auto events = shell().events();
    for (std::size_t i = start_events; i < events.size(); ++i) {
      if (events[i].name == "studio-changed") texts.push_back(base::json::to_string(events[i].payload));
    }
    return texts;
  }
  // Still 0 while SetUp counts the guest's own event, so that count covers the whole start-up.
  std::size_t start_events = 0;

  // The folder is declared before the desktop that is built on it and is therefore destroyed after
  // it. The two shared pointers below are released before both.
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<Studio> studio;
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
};

// With an empty results field there is no folder to place a status file beside, so publishing
// sends the event and writes nothing.
TEST_F(StudioStatusTest, AFreshStatusIsAnsweredAndPublishedWithoutAFile) {
  EXPECT_EQ(base::json::to_string(studio_runtime::status(*studio)), kFreshCompact);
  EXPECT_EQ(base::json::to_indented_string(studio_runtime::status(*studio)), kFreshIndented);
  auto answer = shell_answer(shell().invoke("studio_status"));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, kFreshCompact);

  studio_runtime::publish_status(shell(), *studio);
  EXPECT_EQ(studio_events(), std::vector<std::string>{std::string(kFreshCompact)});
  EXPECT_FALSE(fs::exists(desktop.data() / "research"));
}

TEST_F(StudioStatusTest, APublishWritesBesideTheResultsFolderWithoutTheRuntimesSecrets) {
  auto lease = profiles->lease();
  ASSERT_TRUE(lease) << lease.error();
  std::shared_ptr<runtime::ProfileRuntime> runtime = lease->shared_runtime();
  runtime->known_secrets().insert("sk-stored-secret-77");
  // The secret was registered on this runtime, and giving the runtime to the studio is what lets a
  // publish recognise it in the error text.
  studio->set_runtime(runtime);

  const fs::path data = folder.root / "profile";
  fs::create_directories(data / "research" / "state");
  studio->status()->change([&](StudioBuildStatus& status) {
    status.mode = "account";
    // The file's place follows from the parent of the results folder: results at profile/library
    // puts the status at profile/research/state/status.json.
    status.results = (data / "library").string();
    status.phase = "error";
    status.error = "构建失败：密钥 sk-stored-secret-77 无效";
    status.log = (data / "logs" / "build.log").string();
  });
  studio_runtime::publish_status(shell(), *studio);
  const std::string written = file_text(data / "research" / "state" / "status.json");
  EXPECT_EQ(written.find("sk-stored-secret-77"), std::string::npos) << written;
  // Only the secret is replaced. The text around it stays readable, with its Chinese characters
  // written as they are and not as escapes.
  EXPECT_NE(written.find("\"error\": \"构建失败：密钥 [REDACTED] 无效\""), std::string::npos) << written;
  EXPECT_TRUE(written.starts_with("{\n  \"mode\": \"account\",\n")) << written;
  const auto events = studio_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("sk-stored-secret-77"), std::string::npos) << events[0];
  EXPECT_EQ(studio_runtime::status(*studio).error, "构建失败：密钥 sk-stored-secret-77 无效")
      << "the record itself stays as it was set";
}

TEST_F(StudioStatusTest, PublishesFromTwoThreadsLeaveTheFileEqualToTheRecord) {
  const fs::path data = folder.root / "profile";
  fs::create_directories(data / "research" / "state");
  const fs::path file = data / "research" / "state" / "status.json";
  // Without a results folder a publish writes no file, and there would be nothing to compare.
  studio->status()->change([&](StudioBuildStatus& status) { status.results = (data / "library").string(); });
  // In every round both threads change the record and publish it at the
  // same moment; once both are done the file must hold the record.
  constexpr int kRounds = 40;
  // Both threads pass the barrier twice a round: once to start together, once when both have
  // published.
  std::barrier round(2);
  std::atomic<int> behind{0};
  auto changer = [&](std::string name) {
    for (int i = 0; i < kRounds; ++i) {
      round.arrive_and_wait();
      // Changing and publishing are separate steps, so in round 7 thread a may well publish b7.
      // Whichever change came last is what the file must show.
      studio->status()->change([&](StudioBuildStatus& status) { status.revision = name + std::to_string(i); });
      studio_runtime::publish_status(shell(), *studio);
      round.arrive_and_wait();
      // Only one thread compares. The other is by then waiting at the top of the next round, or
      // has finished, so neither the record nor the file moves during the comparison.
      if (name == "a" && file_text(file) != base::json::to_indented_string(studio_runtime::status(*studio))) {
        ++behind;
      }
    }
  };
  std::thread first(changer, "a");
  std::thread second(changer, "b");
  first.join();
  second.join();
  EXPECT_EQ(behind.load(), 0) << "rounds whose file fell behind the record";
  EXPECT_EQ(file_text(file), base::json::to_indented_string(studio_runtime::status(*studio)));
  const auto events = studio_events();
  // Each publish sends its own event, even when two carry the same record: 2 threads times 40
  // rounds make 80.
  ASSERT_EQ(events.size(), 2u * kRounds);
  // The events must also end with the final record, so a publish that read an older one may not
  // send its event last.
  EXPECT_EQ(events.back(), base::json::to_string(studio_runtime::status(*studio)));
}

// The limit is inclusive: 128 bytes are accepted and 129 refused. An empty id is accepted and kept
// like any other.
TEST_F(StudioStatusTest, AViewIdHasAtMost128BytesAndOnlyAMountNeedsALease) {
  auto views = shell().state<Views>();
  ASSERT_TRUE(views);
  const std::string longest(128, 'v');
  ASSERT_TRUE(studio_idle::set_view_mounted(shell(), longest, true));
  auto too_long = studio_idle::set_view_mounted(shell(), longest + "v", true);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), kViewIdInvalid);
  ASSERT_TRUE(studio_idle::set_view_mounted(shell(), "", true));
  EXPECT_EQ(views->ids(), (std::set<std::string>{"", longest}));

  // While a research update holds the runtime, unmounting still works and
  // mounting answers the lease's refusal.
  auto guard = boost::asio::co_spawn(desktop.runtime().executor(),
                                     runtime::ProfilesAsync::begin_update(profiles), boost::asio::use_future)
                   .get();
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_TRUE(guard->has_value());
  EXPECT_TRUE(studio_idle::set_view_mounted(shell(), longest, false));
  // Unmounting an id that was never mounted succeeds and changes nothing.
  EXPECT_TRUE(studio_idle::set_view_mounted(shell(), "never-mounted", false));
  auto refused = studio_idle::set_view_mounted(shell(), "other", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), runtime::kLeaseUpdating);
  // The refused mount left no trace: "other" is not in the set, and the empty id mounted before
  // the update is still there.
  EXPECT_EQ(views->ids(), std::set<std::string>{""});
  guard->reset();
  views->clear();
  EXPECT_TRUE(views->ids().empty());
}

}  // namespace
}  // namespace kestrova::desktop::studio
