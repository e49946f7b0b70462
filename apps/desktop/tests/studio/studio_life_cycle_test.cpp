// The studio's life cycle on the headless shell with a real runtime, real
// git and the page server on loopback: restarts for an account and for the
// guest, stops, the start-up activation (a busy runtime, queued candidates, a
// due official update that fails), the fall-back to the previous build, a
// missing managed git, page failures, and a stop that overtakes a start.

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

const std::string kLifeChannel = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The status line's code of a GET of `build` below the studio's base
// address, or 0 when nothing answers.
int life_get(const std::string& url, const std::string& build) {
  const std::string rest = url.substr(std::string("http://").size());
  const std::string host = rest.substr(0, rest.find('/'));
  const std::string token = rest.substr(rest.find('/') + 1);
  const int port = std::stoi(host.substr(host.find(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request = "GET /" + token + "/" + build + "/" + kLifeChannel +
                              "?parent=kestrova%3A%2F%2Fapp HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The loopback ports this process listens on.
std::set<int> life_listening_ports() {
  std::set<std::string> sockets;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.starts_with("0100007F:") && sockets.contains(inode)) {
      ports.insert(std::stoi(local.substr(9), nullptr, 16));
    }
  }
  return ports;
}

template <class Condition>
bool life_eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct LifeOptions {
  bool git = true;
  std::optional<fs::path> development;
  std::chrono::milliseconds update_wait{2000};
};

// The desktop's parts a studio needs, on a data root of its own: the
// desktop's runtime, the headless shell, runtime profiles with the guest's
// runtime active, the Studio (its release folder `release`) and the views.
class LifeDesktop {
 public:
  LifeDesktop(const fs::path& root, const fs::path& release, LifeOptions options = {}) : root_(root) {
    desktop_ = std::make_shared<shell::DesktopRuntime>(3, 3);
    window::ShellConfig config;
    config.context = *build_app_context(AssetTable{});
    app_ = std::make_unique<HeadlessShell>(std::move(config));
    app_->manage(desktop_);
    runtime::ProfileConfig base;
    base.profile_dir = root / "data";
    base.cache_dir = base.profile_dir / "cache";
    base.log_dir = base.profile_dir / "logs";
    base.temp_dir = base.profile_dir / "temp";
    if (options.git) base.private_git_path = fs::path("/usr/bin/git");
    base.research_source_path = options.development;
    runtime::ProfileTimings timings;
    timings.update_wait = options.update_wait;
    auto made = runtime::RuntimeProfiles::create(base, runtime::ProviderCatalog{std::string("目录"), std::nullopt, false},
                                                 shell::runtime_functions(*desktop_), timings);
    EXPECT_TRUE(made) << made.error();
    profiles_ = *made;
    app_->manage(profiles_);
    // Kept: the watch's looks at the queue hold the runtime for moments of
    // their own, refusing leases meanwhile.
    runtime_ = profiles_->lease()->shared_runtime();
    studio_ = Studio::create(root / "program", [release](std::string_view name) -> std::optional<std::string> {
      if (name == "KESTROVA_RESEARCH_RELEASE") return release.string();
      return std::nullopt;
    });
    app_->manage(studio_);
    views_ = std::make_shared<Views>();
    app_->manage(views_);
  }
  ~LifeDesktop() {
    run(studio_runtime::stop(*studio_));
    runtime_.reset();
    desktop_->stop();
    app_.reset();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(desktop_->executor(), std::move(task), asio::use_future).get();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(desktop_->executor(), std::move(task), asio::use_future);
  }

  std::shared_ptr<runtime::ProfileRuntime> active() const { return runtime_; }
  StudioBuildStatus restart(bool guest = false) {
    run(studio_runtime::restart(studio_, *app_, active(), guest));
    return studio_runtime::status(*studio_);
  }
  void stop() { run(studio_runtime::stop(*studio_)); }

  std::vector<std::string> studio_events() const {
    std::vector<std::string> texts;
    for (const auto& event : app_->events()) {
      if (event.name == "studio-changed") texts.push_back(base::json::to_string(event.payload));
    }
    return texts;
  }
  core::ResearchPaths paths() const { return runtime::studio_paths::research_layout(*active()); }
  nlohmann::json state_file(std::string_view name) const {
    return nlohmann::json::parse(file_text(paths().research / "state" / name));
  }
  // The update logs of the research log folder.
  std::vector<fs::path> update_logs() const {
    std::vector<fs::path> logs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(paths().logs, error)) {
      if (entry.path().filename().string().starts_with("update-")) logs.push_back(entry.path());
    }
    return logs;
  }
  // Stores `release` under releases/ and selects it, as a finished download does.
  void select(const PackedRelease& release) {
    auto manifest = studio_download::read_release_manifest(release.folder);
    ASSERT_TRUE(manifest) << manifest.error();
    auto stored = studio_activation::install_release(paths(), release.folder, *manifest);
    ASSERT_TRUE(stored) << stored.error();
    std::ofstream(paths().research / "state" / "selected-release.json", std::ios::trunc) << "\"" + release.id + "\"";
  }

  HeadlessShell& app() { return *app_; }
  Studio& studio() { return *studio_; }
  std::shared_ptr<Studio> shared_studio() { return studio_; }
  Views& views() { return *views_; }
  runtime::RuntimeProfiles& profiles() { return *profiles_; }

 private:
  fs::path root_;
  std::shared_ptr<shell::DesktopRuntime> desktop_;
  std::unique_ptr<HeadlessShell> app_;
  std::shared_ptr<runtime::RuntimeProfiles> profiles_;
  std::shared_ptr<runtime::ProfileRuntime> runtime_;
  std::shared_ptr<Studio> studio_;
  std::shared_ptr<Views> views_;
};

class StudioLifeCycle : public ::testing::Test {
 protected:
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
  EXPECT_EQ(life_get(started.url, "no-such-build"), 404);
  EXPECT_TRUE(desktop.views().ids().empty());
  // The restart publishes what it started: the file and one event.
  EXPECT_EQ(desktop.state_file("status.json"), nlohmann::json::parse(base::json::to_string(started)));
  ASSERT_FALSE(desktop.studio_events().empty());
  EXPECT_EQ(desktop.studio_events().front(), base::json::to_string(started));
  // The baseline is the release in use: no update was prepared.
  EXPECT_TRUE(desktop.update_logs().empty());

  const std::size_t before = desktop.studio_events().size();
  const StudioBuildStatus guest = desktop.restart(true);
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
    auto gate = runtime->execution_gate().try_lock();
    ASSERT_TRUE(gate);
    const StudioBuildStatus started = desktop.restart();
    EXPECT_EQ(started.phase, "error");
    EXPECT_EQ(started.error, std::string(kStartActivationWaits));
    EXPECT_FALSE(started.code_problem);
    EXPECT_EQ(life_get(started.url, started.build), 200);
    EXPECT_FALSE(runtime->studio_activation().load());
  }
  EXPECT_FALSE(desktop.profiles().is_updating());
  // Once idle again the next start is ready.
  EXPECT_EQ(desktop.restart().phase, "ready");
}

TEST_F(StudioLifeCycle, AQueuedCandidateComesFirstAndItsFailureLeavesTheUpdateUnprepared) {
  const PackedRelease newer = pack("1.1.0");
  LifeDesktop desktop(folder.root / "one", first.folder);
  ASSERT_EQ(desktop.restart().phase, "ready");
  desktop.stop();
  desktop.select(newer);
  // A candidate built on an account commit that is no longer the head.
  runtime::ResearchCandidate candidate;
  candidate.path = folder.root / "candidate";
  candidate.commit = std::string(40, 'a');
  candidate.baseline = std::string(40, '0');
  candidate.next = {{"build", "b9"}, {"source", ""}, {"baseline", "queued-baseline"}};
  candidate.log = folder.root / "candidate.log";
  candidate.origin = runtime::OfficialOrigin{(folder.root / "review").string()};
  ASSERT_TRUE(runtime::research_queue::enqueue_candidate(*desktop.active(), "stale-1", candidate));

  const StudioBuildStatus started = desktop.restart();
  EXPECT_EQ(started.phase, "error");
  EXPECT_EQ(started.error, std::string(runtime::research_queue::kBaselineMoved));
  // The label the activation showed stays as the revision.
  EXPECT_EQ(started.revision, "release:queued-baseline");
  EXPECT_EQ(life_get(started.url, started.build), 200);
  EXPECT_TRUE(desktop.update_logs().empty()) << "no official update was prepared";
  auto waiting = runtime::research_queue::next_waiting(*desktop.active());
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_FALSE(*waiting);
}

TEST_F(StudioLifeCycle, AFailedOfficialUpdateKeepsTheOldBuildServedAndEndsItsLogWithTheFailure) {
  const PackedRelease newer = pack("1.1.0");
  LifeDesktop desktop(folder.root / "one", first.folder);
  const StudioBuildStatus before = desktop.restart();
  ASSERT_EQ(before.phase, "ready");
  desktop.stop();
  desktop.select(newer);

  // The runtime has no managed Node, uv or Python: the candidate's checks fail.
  const StudioBuildStatus started = desktop.restart();
  EXPECT_EQ(started.phase, "error");
  ASSERT_TRUE(started.error);
  EXPECT_EQ(started.revision, "release:" + newer.id);
  EXPECT_EQ(started.build, before.build);
  EXPECT_EQ(life_get(started.url, started.build), 200);
  ASSERT_TRUE(started.log);
  const auto logs = desktop.update_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(fs::path(*started.log), logs.front());
  EXPECT_TRUE(fs::path(*started.log).filename().string().ends_with(".log"));
  EXPECT_TRUE(file_text(logs.front()).ends_with("\n" + *started.error + "\n")) << file_text(logs.front());
  EXPECT_EQ(desktop.state_file("active.json")["baseline"], first.id);
  EXPECT_FALSE(desktop.active()->studio_activation().load());
}

TEST_F(StudioLifeCycle, ABrokenActiveBuildFallsBackToThePreviousOne) {
  LifeDesktop desktop(folder.root / "one", first.folder);
  const StudioBuildStatus before = desktop.restart();
  ASSERT_EQ(before.phase, "ready");
  desktop.stop();
  nlohmann::json active = desktop.state_file("active.json");
  active["previous"] = active["build"];
  active["build"] = "gone";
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
  EXPECT_EQ(failed.url, "");
  EXPECT_EQ(failed.mode, "");
  EXPECT_FALSE(desktop.studio().running());
  const nlohmann::json file = desktop.state_file("status.json");
  EXPECT_EQ(file["phase"], "error");
  EXPECT_EQ(file["error"], runtime::kNoManagedGit);
  EXPECT_EQ(desktop.studio_events().size(), 1u);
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
    ASSERT_TRUE(runtime::studio_repair::open_failure(*desktop.active(), "rev-broken", "b0", "研究页面脚本出错"));
    if (one.resolved) ASSERT_TRUE(runtime::studio_repair::dismiss_failure(*desktop.active()));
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
      EXPECT_TRUE(started.error->starts_with("研究页面脚本出错")) << *started.error;
      EXPECT_TRUE(started.code_problem);
    }
  }
}

TEST_F(StudioLifeCycle, AfterAStopAnOldAddressAnswers404BeforeTheServerHasShutDown) {
  LifeDesktop desktop(folder.root / "one", first.folder);
  const StudioBuildStatus started = desktop.restart();
  ASSERT_EQ(started.phase, "ready");
  const std::string rest = started.url.substr(7);
  const std::string host = rest.substr(0, rest.find('/'));
  const std::string token = rest.substr(rest.find('/') + 1);
  const int port = std::stoi(host.substr(host.find(':') + 1));
  // A request whose last line has not come yet keeps the server from ending.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string head = "GET /" + token + "/" + started.build + "/" + kLifeChannel +
                           "?parent=kestrova%3A%2F%2Fapp HTTP/1.1\r\nHost: " + host + "\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Not idle before the server has read the first bytes: the answer of a
  // second request on another connection orders that.
  EXPECT_EQ(life_get(started.url, started.build), 200);

  auto stopped = desktop.spawn(studio_runtime::stop(desktop.studio()));
  ASSERT_TRUE(life_eventually([&] { return !life_listening_ports().contains(port); })) << "the listener closes";
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  const std::string end = "\r\n";
  (void)::send(fd, end.data(), end.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(studio_runtime::status(desktop.studio()), StudioBuildStatus{});
}

TEST_F(StudioLifeCycle, AStopDuringAHeldStartLeavesTheSlotEmptyAndClosesThatStartsPort) {
  LifeDesktop desktop(folder.root / "one", first.folder, {.update_wait = 120s});
  const std::set<int> listening = life_listening_ports();
  std::future<void> restarted;
  {
    // A lease of a command holds the start in its wait for the update guard.
    auto lease = desktop.profiles().lease();
    ASSERT_TRUE(lease);
    auto runtime = lease->shared_runtime();
    restarted = desktop.spawn(studio_runtime::restart(desktop.shared_studio(), desktop.app(),
                                                      runtime, false));
    ASSERT_TRUE(life_eventually([&] { return desktop.profiles().is_updating(); }));
    desktop.stop();
    EXPECT_FALSE(desktop.studio().running());
  }
  ASSERT_EQ(restarted.wait_for(60s), std::future_status::ready);
  restarted.get();
  EXPECT_FALSE(desktop.studio().running());
  EXPECT_EQ(studio_runtime::status(desktop.studio()), StudioBuildStatus{});
  EXPECT_TRUE(desktop.studio_events().empty());
  EXPECT_TRUE(life_eventually([&] { return life_listening_ports() == listening; })) << "that start's server ends";
  EXPECT_FALSE(fs::exists(desktop.paths().research / "state" / "status.json"));
}

}  // namespace
}  // namespace kestrova::desktop::studio
