// The studio through the desktop's own start-up, account switches and exit
// on the headless shell: a guest start-up shows the studio waiting, a phone
// sign-in at the fixture account service restarts it for the account (served
// on loopback from the program's research release), a sign-out shows the
// guest's waiting studio again, and the exit stops it so that no port of it
// listens. The sign-in lives in the Secret Service of a private D-Bus session
// (tests/support/with-keyring).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/account_commands.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "shell_testing.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_runtime.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
namespace account_commands = commands::account_commands;
using commands::AccountAnswer;
using test_support::FixtureAccountService;
using test_support::release_packer::ReleasePacker;

// The status line's code of a GET of the served build, or 0 when nothing
// listens at the address.
int switch_get(const studio::StudioBuildStatus& status) {
  const std::string rest = status.url.substr(std::string("http://").size());
  const std::string host = rest.substr(0, rest.find('/'));
  const std::string token = rest.substr(rest.find('/') + 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request = "GET /" + token + "/" + status.build +
                              "/0f8fad5b-d9cb-469f-a165-70867728950e?parent=kestrova%3A%2F%2Fapp HTTP/1.1\r\nHost: " +
                              host + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

// Whether the process `pid` still runs (one that ended and was not reaped
// yet does not).
bool switch_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state = line.find(") ");
  return state != std::string::npos && line.compare(state + 2, 1, "Z") != 0;
}

// The lines of a file, none when it cannot be read.
std::vector<std::string> switch_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StudioSwitchKeyring : public ::testing::Test {
 protected:
  StudioSwitchKeyring() {
    folder.variables["KESTROVA_SERVER_URL"] = service->base_url();
    folder.variables["KESTROVA_RESEARCH_RELEASE"] = release.folder.string();
    client = runtime::account::load_service_config(folder.variables["KESTROVA_INSTANCE_ID"], std::nullopt,
                                                   service->base_url(), std::nullopt, {});
  }
  ~StudioSwitchKeyring() override {
    (void)runtime::credential_store::remove(client.credential_target());
    (void)runtime::credential_store::remove(client.credential_target() + "/profile");
  }

  AccountAnswer sign_in(HeadlessShell& shell, const std::string& phone) {
    auto challenge = run(account_commands::send_code(shell, client, phone));
    if (!challenge) return challenge;
    const std::string id = challenge->value("challenge_id", "");
    return run(account_commands::login(shell, id, service->code_of(id)));
  }

  AccountAnswer run(asio::awaitable<AccountAnswer> body) {
    auto future = asio::co_spawn(desktop.runtime().executor(), std::move(body), asio::use_future);
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    // Records travel as their written text; read back, as the page reads them.
    auto answer = future.get();
    if (!answer) return std::unexpected(base::json::expand_written(answer.error()));
    return base::json::expand_written(*answer);
  }
  studio::StudioBuildStatus status() { return studio::studio_runtime::status(*desktop.shell().state<studio::Studio>()); }
  std::vector<nlohmann::json> studio_events() {
    std::vector<nlohmann::json> payloads;
    for (const auto& event : desktop.shell().events()) {
      // The payload goes out as written text.
      if (event.name == "studio-changed") payloads.push_back(nlohmann::json::parse(base::json::to_string(event.payload)));
    }
    return payloads;
  }

  std::unique_ptr<FixtureAccountService> service = std::make_unique<FixtureAccountService>();
  HostFolder folder;
  ReleasePacker packer{folder.root / "packer", studio::studio_download::official_location().repository};
  test_support::release_packer::PackedRelease release =
      packer.pack("1.0.0", ReleasePacker::minimal_source(), ReleasePacker::minimal_build());
  DesktopOnHeadlessShell desktop{folder};
  runtime::account::AccountClient client{"x", runtime::account::Unconfigured{}};
};

TEST_F(StudioSwitchKeyring, SignInRestartsTheStudioForTheAccountSignOutShowsItWaitingAndTheExitStopsIt) {
  HeadlessShell& shell = desktop.make();
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  // The guest's studio waits, and says so once.
  EXPECT_EQ(status().mode, "guest");
  EXPECT_EQ(status().phase, "waiting");
  ASSERT_EQ(studio_events().size(), 1u);

  // A phone sign-in switches to the account, whose studio starts ready.
  auto challenge = run(account_commands::send_code(shell, client, "13800000031"));
  ASSERT_TRUE(challenge.has_value()) << challenge.error();
  const std::string id = challenge->value("challenge_id", "");
  auto login = run(account_commands::login(shell, id, service->code_of(id)));
  ASSERT_TRUE(login.has_value()) << login.error();
  const studio::StudioBuildStatus account = status();
  EXPECT_EQ(account.mode, "account");
  EXPECT_EQ(account.phase, "ready") << account.error.value_or("");
  auto profiles = shell.state<runtime::RuntimeProfiles>();
  EXPECT_NE(profiles->scope(), "guest");
  EXPECT_TRUE(account.results.starts_with((desktop.data() / "accounts").string())) << account.results;
  EXPECT_EQ(switch_get(account), 200);
  auto events = studio_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["url"], account.url);
  const fs::path file = fs::path(account.results).parent_path() / "research" / "state" / "status.json";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(nlohmann::json::parse(text.str())["url"], account.url);

  // A sign-out: the guest's waiting studio, the account's server gone.
  auto logout = run(account_commands::logout(shell, false));
  ASSERT_TRUE(logout.has_value()) << logout.error();
  EXPECT_EQ(profiles->scope(), "guest");
  studio::StudioBuildStatus waiting;
  waiting.mode = "guest";
  waiting.phase = "waiting";
  EXPECT_EQ(status(), waiting);
  EXPECT_EQ(switch_get(account), 0);
  events = studio_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["phase"], "waiting");

  // Signed in again, then the exit waits for the studio's stop.
  challenge = run(account_commands::send_code(shell, client, "13800000031"));
  ASSERT_TRUE(challenge.has_value()) << challenge.error();
  const std::string again = challenge->value("challenge_id", "");
  ASSERT_TRUE(run(account_commands::login(shell, again, service->code_of(again))).has_value());
  const studio::StudioBuildStatus before_exit = status();
  ASSERT_EQ(before_exit.phase, "ready") << before_exit.error.value_or("");
  EXPECT_NE(before_exit.url, account.url) << "a new server, a new token and port";
  EXPECT_EQ(switch_get(before_exit), 200);
  shell.close_window("main");
  ASSERT_EQ(shell.wait_exit(60s), 0);
  EXPECT_EQ(switch_get(before_exit), 0) << "no port of the studio listens after the exit";
  EXPECT_EQ(status(), studio::StudioBuildStatus{});
  EXPECT_FALSE(shell.state<studio::Studio>()->running());
}

// A sign-out while the studio's watch checks an official update ends the
// check as the exit's close request does: the build's tool (a stand-in for
// Node that notes its pid and sleeps) is ended and its lease goes, so the
// sign-out answers at once instead of when the tool ends (or the runtime's
// deactivation gives up waiting). The update stays due: after the next
// sign-in the studio takes it up again, in the background. That sign-in
// answers while the new build's tool still sleeps: it does not wait for the
// update's build (the user saw 登录 spin for its whole length, without a word).
TEST_F(StudioSwitchKeyring, ASignOutDuringAnUpdatesBuildEndsItsToolAndTheNextSignInTakesTheUpdateUp) {
  const fs::path runs = folder.root / "node-runs";
  const fs::path node = folder.root / "node" / "bin" / "node";
  shell_write(node, "#!/bin/sh\necho $$ >> '" + runs.string() + "'\nexec /usr/bin/sleep 120\n");
  // (The desktop configures its Node beside a Python: a stand-in that is
  // never run to the end here.)
  const fs::path python = folder.root / "python" / "bin" / "python3";
  shell_write(python, "#!/bin/sh\nexit 1\n");
  for (const fs::path& tool : {node, python}) fs::permissions(tool, fs::perms::owner_all);
  folder.variables["KESTROVA_NODE_BIN"] = node.string();
  folder.variables["KESTROVA_PYTHON_BIN"] = python.string();
  HeadlessShell& shell = desktop.make();
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
  auto login = sign_in(shell, "13800000032");
  ASSERT_TRUE(login.has_value()) << login.error();
  ASSERT_EQ(status().phase, "ready") << status().error.value_or("");

  // A newer release selected, as its download leaves it: the watch merges
  // it and starts the check's build.
  auto source = ReleasePacker::minimal_source();
  source["backend/version.py"] = "VERSION = '1.1.0'\n";
  const auto next = packer.pack("1.1.0", source, ReleasePacker::minimal_build());
  {
    auto lease = shell.state<runtime::RuntimeProfiles>()->lease();
    ASSERT_TRUE(lease) << lease.error();
    const core::ResearchPaths paths = runtime::studio_paths::research_layout(lease->runtime());
    auto manifest = studio::studio_download::read_release_manifest(next.folder);
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_TRUE(studio::studio_activation::install_release(paths, next.folder, *manifest));
    shell_write(paths.research / "state" / "selected-release.json", "\"" + next.id + "\"");
  }
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       switch_lines(runs).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(switch_lines(runs).size(), 1u) << "the update's build did not start: " << status().phase << " "
                                            << status().revision << " " << status().error.value_or("");
  const int tool = std::stoi(switch_lines(runs)[0]);
  ASSERT_TRUE(switch_running(tool));
  EXPECT_EQ(status().phase, "building");

  const auto asked = std::chrono::steady_clock::now();
  auto logout = run(account_commands::logout(shell, false));
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(logout.has_value()) << logout.error();
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(shell.state<runtime::RuntimeProfiles>()->scope(), "guest");
  EXPECT_FALSE(switch_running(tool)) << "the build's tool outlived the sign-out";

  // Signed in again: the answer comes with the account's studio serving its
  // build, the update's new build is started after it and is still running.
  login = sign_in(shell, "13800000032");
  ASSERT_TRUE(login.has_value()) << login.error();
  const studio::StudioBuildStatus answered = status();
  EXPECT_EQ(answered.mode, "account");
  EXPECT_EQ(switch_get(answered), 200) << "the sign-in answered before its studio served";
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       switch_lines(runs).size() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(switch_lines(runs).size(), 2u) << "the interrupted update was not taken up again: " << status().phase
                                            << " " << status().error.value_or("");
  const int again = std::stoi(switch_lines(runs)[1]);
  EXPECT_TRUE(switch_running(again)) << "the update's build ended before the sign-in's answer was read";
  EXPECT_EQ(status().phase, "building");
  EXPECT_EQ(status().revision, "release:" + next.id) << status().error.value_or("");

  // The sign-out ends that build too.
  logout = run(account_commands::logout(shell, false));
  ASSERT_TRUE(logout.has_value()) << logout.error();
  EXPECT_FALSE(switch_running(again)) << "the build's tool outlived the sign-out";
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
