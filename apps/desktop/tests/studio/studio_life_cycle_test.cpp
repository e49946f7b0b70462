// The studio's life cycle on the headless shell with a real runtime, real
// git and the page server on loopback: restarts for an account and for the
// guest, stops, the start-up activation (a busy runtime, queued candidates),
// a due official update that fails once the watch takes it up after the
// start, the fall-back to the previous build, a missing managed git, page
// failures, and a stop that overtakes a start.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "context/app_context.hpp"
#include "headless_shell.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/startup_sequence.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_runtime.hpp"
#include "../shell/shell_testing.hpp"
#include "studio_desktop_testing.hpp"
#include "studio_testing.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrova::testing::HeadlessShell;
using test_support::release_packer::PackedRelease;
using test_support::release_packer::ReleasePacker;
using testing::file_text;

using testing::kLifeChannel;
using testing::life_connect;
using testing::life_get;
using testing::LifeConnection;
using testing::LifeDesktop;

// The loopback ports this process listens on.
std::set<int> life_listening_ports() {
  // The kernel's TCP table covers more than this process, so the result is a join: first the
  // inodes of the process's own sockets, then the table rows that listen on loopback under one of
  // those inodes. A source that cannot be opened leaves the result empty instead of throwing.
  std::set<std::string> sockets;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    // A socket's link reads like "socket:[12345]", 14 characters long: substr(8, 14 - 9) drops the
    // prefix and the closing bracket and leaves "12345". A descriptor closed since the listing
    // sets the error and is skipped.
    if (!error && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first row holds the column titles and is dropped.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The inode is the tenth column, so the columns before it have to be read in order to reach
    // it, though just the local address and the state are used.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.starts_with("0100007F:") && sockets.contains(inode)) {
      // The address and its colon take 9 characters: "0100007F:1F90" leaves "1F90", which read as
      // hexadecimal is port 8080.
      ports.insert(std::stoi(local.substr(9), nullptr, 16));
    }
  }
  return ports;
}

// Polls every 10 ms for up to 30 seconds. The clock is looked at after the condition has failed,
// so the condition runs at least once, and one that blocks can stretch the limit. False means the
// time ran out, which the caller has to assert on.
template <class Condition>
bool life_eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}


// The test framework builds a new fixture for each test, so each has its own folder and its own
// pack of release 1.0.0. Members are initialised in the order they are declared, and that order
// matters here: the packer needs the folder's root, and the first release is made by calling pack,
// which uses the packer.
class StudioLifeCycle : public ::testing::Test {
 protected:
  // The version is also written into a source file, so two releases differ in their content and
  // not just in their number.
  PackedRelease pack(const std::string& version) {
    auto source = ReleasePacker::minimal_source();
    source["backend/version.py"] = "VERSION = '" + version + "'\n";
    return packer.pack(version, source, ReleasePacker::minimal_build());
  }

  shell::testing::HostFolder folder;
  ReleasePacker packer{folder.root / "packer", studio_download::official_location().repository};
  PackedRelease first = pack("1.0.0");
};

TEST_F(StudioLifeCycle, AnAccountStartServesItsBuildAndAGuestRestartStopsItAndWaitsWithOneEvent) {
  LifeDesktop desktop(folder.root / "one", first.folder);
  // A view is registered beforehand so that the empty list expected after the restart shows that
  // the restart cleared it.
  desktop.views().insert("view-1");
  const StudioBuildStatus started = desktop.restart();
  const nlohmann::json active = desktop.state_file("active.json");
  EXPECT_EQ(started.mode, "account");
  EXPECT_EQ(started.phase, "ready") << started.error.value_or("");
  EXPECT_EQ(started.build, active["build"]);
  EXPECT_EQ(started.revision, active["source"]);
  EXPECT_EQ(started.results, desktop.paths().library.string());
  EXPECT_EQ(started.source, (desktop.paths().research / "source").string());
  EXPECT_FALSE(started.error);
  EXPECT_FALSE(started.log);
  ASSERT_TRUE(started.url.starts_with("http://127.0.0.1:")) << started.url;
  EXPECT_EQ(life_get(started.url, started.build), 200);
  // The same address with an unknown build name is refused, so the 200 above belongs to this build
  // and not to any path under the address.
  EXPECT_EQ(life_get(started.url, "no-such-build"), 404);
  EXPECT_TRUE(desktop.views().ids().empty());
  // The restart publishes what it started: the file and one event.
  EXPECT_EQ(desktop.state_file("status.json"), nlohmann::json::parse(base::json::to_string(started)));
  ASSERT_FALSE(desktop.studio_events().empty());
  EXPECT_EQ(desktop.studio_events().front(), base::json::to_string(started));
  // The baseline is the release in use: no update was prepared.
  EXPECT_TRUE(desktop.update_logs().empty());

  // Counted here so that the guest restart can be held to exactly one further event, however many
  // the account start sent.
  const std::size_t before = desktop.studio_events().size();
  const StudioBuildStatus guest = desktop.restart(true);
  // The expected record is a default one with two fields set. Comparing whole records therefore
  // also shows that the address, build, revision and error of the account's studio are gone.
  StudioBuildStatus waiting;
  waiting.mode = "guest";
  waiting.phase = "waiting";
  EXPECT_EQ(guest, waiting);
  EXPECT_FALSE(desktop.studio().running());
  EXPECT_EQ(life_get(started.url, started.build), 0) << "the old server no longer listens";
  const auto events = desktop.studio_events();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back(), base::json::to_string(waiting));

  // A stop of a stopped studio returns with the empty record and no event.
  desktop.stop();
  // The first stop ends the guest's waiting state, the second meets a studio that is already
  // stopped.
  desktop.stop();
  EXPECT_EQ(studio_runtime::status(desktop.studio()), StudioBuildStatus{});
  EXPECT_EQ(desktop.studio_events().size(), before + 1);
}

TEST_F(StudioLifeCycle, ADevelopmentSourceIsServedAsASourceStudioWithoutAnUpdate) {
  const fs::path development = folder.root / "development";
  for (const auto& [path, content] : ReleasePacker::minimal_source()) {
    fs::create_directories((development / path).parent_path());
    std::ofstream(development / path, std::ios::binary) << content;
  }
  // A newer selection would be due on an account's studio.
  const PackedRelease newer = pack("1.1.0");
  LifeDesktop desktop(folder.root / "one", first.folder, {.development = development});
  // No start has run yet in this test, so the folder for the state files is made by hand before
  // the selection is written.
  fs::create_directories(desktop.paths().research / "state");
  desktop.select(newer);
  const StudioBuildStatus started = desktop.restart();
  EXPECT_EQ(started.mode, "source");
  EXPECT_EQ(started.phase, "ready") << started.error.value_or("");
  EXPECT_EQ(started.source, development.string());
  EXPECT_FALSE(started.log);
  EXPECT_EQ(life_get(started.url, started.build), 200);
  EXPECT_TRUE(desktop.update_logs().empty());
}

TEST_F(StudioLifeCycle, ARunningConversationRefusesTheStartUpActivationAndTheBuildIsStillServed) {
  LifeDesktop desktop(folder.root / "one", first.folder);
  auto runtime = desktop.active();
  {
    // The gate is held until the inner scope ends, as a running conversation would hold it, so the
    // start below finds the runtime busy. It has to be free again before the last restart, which
    // expects a ready studio.
    auto gate = runtime->execution_gate().try_lock();
    ASSERT_TRUE(gate);
    const StudioBuildStatus started = desktop.restart();
    // The phase reports the activation that could not run, not a dead server: the request below
    // still gets its 200.
    EXPECT_EQ(started.phase, "error");
    EXPECT_EQ(started.error, std::string(kStartActivationWaits));
    EXPECT_FALSE(started.code_problem);
    EXPECT_EQ(life_get(started.url, started.build), 200);
    // The refused activation must not leave its mark on the runtime, or later work would take the
    // studio for still activating.
    EXPECT_FALSE(runtime->studio_activation().load());
  }
  EXPECT_FALSE(desktop.profiles().is_updating());
  // Once idle again the next start is ready.
  EXPECT_EQ(desktop.restart().phase, "ready");
}

TEST_F(StudioLifeCycle, AQueuedCandidateIsActivatedDuringTheStartAndItsFailureIsShownUnderItsLabel) {
  struct Case {
    std::string label;
    bool current;  // built on the account's head and already what is active
  };
  for (const Case& one : {Case{"activated", true}, Case{"stale", false}}) {
    SCOPED_TRACE(one.label);
    LifeDesktop desktop(folder.root / one.label, first.folder);
    // This first start creates the build, active.json and the account branch that the candidate
    // below is made from. The studio is then stopped so that the queue is worked off by the next
    // start.
    ASSERT_EQ(desktop.restart().phase, "ready");
    desktop.stop();
    auto git = desktop.active()->managed_git();
    ASSERT_TRUE(git) << git.error();
    auto head = core::project_git::rev_parse_verify(*git, "refs/heads/account");
    ASSERT_TRUE(head) << head.error();
    const nlohmann::json active = desktop.state_file("active.json");
    runtime::ResearchCandidate candidate;
    candidate.path = desktop.paths().research / "source";
    // The current case names the account's head as both commit and baseline, so there is nothing
    // to move. The stale case uses two made-up ids of full length, neither of which is the head,
    // so the activation ends in kBaselineMoved.
    candidate.commit = one.current ? *head : std::string(40, 'a');
    candidate.baseline = one.current ? *head : std::string(40, '0');
    // What would become active is what active.json already names, so a successful activation
    // leaves the served revision as it was.
    candidate.next = {{"build", active["build"]}, {"source", active["source"]}, {"baseline", active["baseline"]}};
    candidate.log = folder.root / (one.label + ".log");
    // An agent's request, whose status follows the queue.
    const fs::path operation = folder.root / one.label / "operation";
    fs::create_directories(operation);
    std::ofstream(operation / "status.json") << "{\"state\": \"checking\"}";
    candidate.origin = runtime::AgentOrigin{"run-1", operation.string(), std::nullopt};
    ASSERT_TRUE(runtime::research_queue::enqueue_candidate(*desktop.active(), "queued-1", candidate));

    const StudioBuildStatus started = desktop.restart();
    EXPECT_EQ(life_get(started.url, started.build), 200);
    if (one.current) {
      EXPECT_EQ(started.phase, "ready") << started.error.value_or("");
      EXPECT_EQ(started.revision, active["source"]);
    } else {
      EXPECT_EQ(started.phase, "error");
      EXPECT_EQ(started.error, std::string(runtime::research_queue::kBaselineMoved));
      // The label the activation showed (an agent's commit) stays as the revision.
      EXPECT_EQ(started.revision, candidate.commit);
    }
    // The file began as "checking". The activation has to rewrite it in both cases, otherwise the
    // agent that asked would wait on a request that is already settled.
    EXPECT_EQ(nlohmann::json::parse(file_text(operation / "status.json"))["state"],
              one.current ? "ready" : "needs_integration");
    // The outer result tells whether the queue could be read, the inner value whether a candidate
    // is left. Both need a check, since an unreadable queue is not an empty one.
    auto waiting = runtime::research_queue::next_waiting(*desktop.active());
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_FALSE(*waiting) << "the queue was worked off";
    EXPECT_FALSE(desktop.active()->studio_activation().load());
  }
}

TEST_F(StudioLifeCycle, AFailedOfficialUpdateKeepsTheOldBuildServedAndEndsItsLogWithTheFailure) {
  const PackedRelease newer = pack("1.1.0");
  LifeDesktop desktop(folder.root / "one", first.folder);
  const StudioBuildStatus before = desktop.restart();
  ASSERT_EQ(before.phase, "ready");
  // The newer release is selected while the studio is stopped, so it is the next start that finds
  // it due.
  desktop.stop();
  desktop.select(newer);

  // The runtime has no managed Node, uv or Python: the candidate's checks
  // fail. (The start leaves the due update to the watch, whose first tick
  // prepares it: what is read is its record once it no longer builds.)
  desktop.restart();
  // Declared outside the polling lambda so that the record which ended the wait is the one
  // examined below, and so that a timeout can print the last phase seen.
  StudioBuildStatus started;
  ASSERT_TRUE(life_eventually([&] {
    started = studio_runtime::status(desktop.studio());
    return started.phase == "error";
  })) << started.phase;
  ASSERT_TRUE(started.error);
  // The record mixes two releases on purpose: the revision names the update that failed, while the
  // build and the address belong to the old one still being served.
  EXPECT_EQ(started.revision, "release:" + newer.id);
  EXPECT_EQ(started.build, before.build);
  EXPECT_EQ(life_get(started.url, started.build), 200);
  ASSERT_TRUE(started.log);
  const auto logs = desktop.update_logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(std::find(logs.begin(), logs.end(), fs::path(*started.log)) != logs.end()) << *started.log;
  const std::string log = file_text(*started.log);
  EXPECT_TRUE(log.ends_with("\n" + *started.error + "\n")) << log;
  // The baseline moves with a successful activation. Here it still names 1.0.0, so the failed
  // update left no trace in what is active.
  EXPECT_EQ(desktop.state_file("active.json")["baseline"], first.id);
  EXPECT_FALSE(desktop.active()->studio_activation().load());
}

TEST_F(StudioLifeCycle, ABrokenActiveBuildFallsBackToThePreviousOne) {
  LifeDesktop desktop(folder.root / "one", first.folder);
  const StudioBuildStatus before = desktop.restart();
  ASSERT_EQ(before.phase, "ready");
  desktop.stop();
  nlohmann::json active = desktop.state_file("active.json");
  // With B as the working build, the file goes from build B to build "gone" with previous B. The
  // start cannot serve "gone", takes B, and writes the two back exchanged: build B, previous
  // "gone".
  active["previous"] = active["build"];
  active["build"] = "gone";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the restart reads it.
  std::ofstream(desktop.paths().research / "state" / "active.json", std::ios::trunc) << active.dump();

  const StudioBuildStatus started = desktop.restart();
  EXPECT_EQ(started.phase, "ready") << started.error.value_or("");
  EXPECT_EQ(started.build, before.build);
  EXPECT_EQ(life_get(started.url, before.build), 200);
  EXPECT_EQ(desktop.state_file("active.json")["build"], before.build);
  EXPECT_EQ(desktop.state_file("active.json")["previous"], "gone");
}

TEST_F(StudioLifeCycle, WithoutManagedGitTheStartFailsAndTheProfilesFileShowsIt) {
  LifeDesktop desktop(folder.root / "one", first.folder, {.git = false});
  const StudioBuildStatus failed = desktop.restart();
  EXPECT_EQ(failed.phase, "error");
  EXPECT_EQ(failed.error, std::string(runtime::kNoManagedGit));
  // Address and mode are still empty because the start failed before it had settled either.
  EXPECT_EQ(failed.url, "");
  EXPECT_EQ(failed.mode, "");
  EXPECT_FALSE(desktop.studio().running());
  const nlohmann::json file = desktop.state_file("status.json");
  EXPECT_EQ(file["phase"], "error");
  EXPECT_EQ(file["error"], runtime::kNoManagedGit);
  EXPECT_EQ(desktop.studio_events().size(), 1u);
  // Nothing else in this process may listen on loopback while this runs, since the check is for no
  // port at all.
  EXPECT_TRUE(life_listening_ports().empty());
}

TEST_F(StudioLifeCycle, AnOpenPageFailureShowsWhileTheStudioServesAndAResolvedOneDoesNot) {
  struct Case {
    std::string label;
    bool resolved;
  };
  for (const Case& one : {Case{"open", false}, Case{"resolved", true}}) {
    SCOPED_TRACE(one.label);
    LifeDesktop desktop(folder.root / one.label, first.folder);
    fs::create_directories(desktop.paths().research / "state");
    // The failure is recorded before the first start, so the status below is read from the
    // profile's stored state and not from anything this studio noticed while running.
    ASSERT_TRUE(runtime::studio_repair::open_failure(*desktop.active(), "rev-broken", "b0", "研究页面脚本出错"));
    if (one.resolved) {
      ASSERT_TRUE(runtime::studio_repair::dismiss_failure(*desktop.active()));
    }
    const StudioBuildStatus started = desktop.restart();
    EXPECT_EQ(life_get(started.url, started.build), 200);
    if (one.resolved) {
      EXPECT_EQ(started.phase, "ready");
      EXPECT_FALSE(started.error);
      EXPECT_FALSE(started.code_problem);
    } else {
      EXPECT_EQ(started.phase, "error");
      EXPECT_EQ(started.revision, "rev-broken");
      ASSERT_TRUE(started.error);
      // Compared by its beginning, which leaves room for text after the recorded message.
      EXPECT_TRUE(started.error->starts_with("研究页面脚本出错")) << *started.error;
      EXPECT_TRUE(started.code_problem);
    }
  }
}

TEST_F(StudioLifeCycle, AfterAStopAnOldAddressAnswers404BeforeTheServerHasShutDown) {
  LifeDesktop desktop(folder.root / "one", first.folder);
  const StudioBuildStatus started = desktop.restart();
  ASSERT_EQ(started.phase, "ready");
  // A request whose last line has not come yet keeps the server from ending.
  const LifeConnection connection = life_connect(started.url);
  ASSERT_GE(connection.fd, 0);
  const int fd = connection.fd;
  const int port = connection.port;
  const std::string& host = connection.host;
  const std::string& token = connection.token;
  // The request line and the Host header are complete, but the blank line that ends the headers is
  // held back, so the server must go on waiting for the rest.
  const std::string head = "GET /" + token + "/" + started.build + "/" + kLifeChannel +
                           "?parent=kestrova%3A%2F%2Fapp HTTP/1.1\r\nHost: " + host + "\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it the signal
  // would end the whole test process.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Not idle before the server has read the first bytes: the answer of a
  // second request on another connection orders that.
  EXPECT_EQ(life_get(started.url, started.build), 200);

  // The stop runs on its own and is watched through its future, because waiting for it here would
  // block on the very request this test still has to finish.
  auto stopped = desktop.spawn(studio_runtime::stop(desktop.studio()));
  ASSERT_TRUE(life_eventually([&] { return !life_listening_ports().contains(port); })) << "the listener closes";
  // A wait of zero seconds just asks for the state. The listener is closed, yet the stop has not
  // returned, as the open connection still holds the server.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  // This blank line completes the request. Its path was valid when it was begun, so the 404 shows
  // that the answer depends on the studio's state at the end of the request.
  const std::string end = "\r\n";
  (void)::send(fd, end.data(), end.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Reads until the server closes the connection (0) or an error comes (-1); the answer may arrive
  // in several pieces.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(studio_runtime::status(desktop.studio()), StudioBuildStatus{});
}

TEST_F(StudioLifeCycle, AStopDuringAHeldStartLeavesTheSlotEmptyAndClosesThatStartsPort) {
  // The wait for the update guard is set well above the 30 seconds the polling below may take, so
  // the start is still waiting when the stop arrives.
  LifeDesktop desktop(folder.root / "one", first.folder, {.update_wait = 120s});
  // Taken before the start, so the last check can compare against what was open anyway.
  const std::set<int> listening = life_listening_ports();
  std::future<void> restarted;
  {
    // A lease of a command holds the start in its wait for the update guard.
    auto lease = desktop.profiles().lease();
    ASSERT_TRUE(lease);
    auto runtime = lease->shared_runtime();
    restarted = desktop.spawn(studio_runtime::restart(desktop.shared_studio(), desktop.app(),
                                                      runtime, false));
    // The updating mark shows that the start has reached its wait. Stopping earlier could overtake
    // a start that had not begun, which is a different case.
    ASSERT_TRUE(life_eventually([&] { return desktop.profiles().is_updating(); }));
    desktop.stop();
    EXPECT_FALSE(desktop.studio().running());
  }
  // The lease went with the scope above, so the start can now go on. It has to notice that it was
  // overtaken and end without publishing: no record, no event, no status file.
  ASSERT_EQ(restarted.wait_for(60s), std::future_status::ready);
  // Fetching the result rethrows an exception from the restart, so a start that ended by throwing
  // fails the test.
  restarted.get();
  EXPECT_FALSE(desktop.studio().running());
  EXPECT_EQ(studio_runtime::status(desktop.studio()), StudioBuildStatus{});
  EXPECT_TRUE(desktop.studio_events().empty());
  EXPECT_TRUE(life_eventually([&] { return life_listening_ports() == listening; })) << "that start's server ends";
  EXPECT_FALSE(fs::exists(desktop.paths().research / "state" / "status.json"));
}

}  // namespace
}  // namespace kestrova::desktop::studio
