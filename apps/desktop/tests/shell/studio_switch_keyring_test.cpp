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

#include <fstream>
#include <sstream>

#include "commands/account_commands.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "shell_testing.hpp"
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

}  // namespace
}  // namespace kestrova::desktop::shell::testing
