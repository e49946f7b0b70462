// The update check and the download through the desktop's commands, on the real start-up (the
// guest's runtime, a release configuration beside the program) against the fixture update
// endpoint over TLS, with installers signed by the real minisign and carrying their version block.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../shell/shell_testing.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/test_support/release_service.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "shell/desktop_runtime.hpp"
#include "update/update_candidate.hpp"
#include "update/update_commands.hpp"
#include "update/update_install.hpp"
#include "update/update_operations.hpp"
#include "update/update_request.hpp"
#include "update/update_tasks.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::ReleaseAssetFault;
using test_support::UpdateAnswer;
using namespace update;

constexpr std::string_view kDownloadHost = "downloads.kestrova.test";

// Runs the real commands on a headless shell. The signing key and the fixture services are shared
// by the suite, while the shell, data folder, registry and updater settings are new for each test.
// Because the services outlive a test, the tests count requests from a value taken beforehand and
// not from zero.
class UpdateOperations : public ::testing::Test {
 protected:
  // The order follows the dependencies: the key is written into the `keys` folder, and the release
  // service is built on the account service.
  static void SetUpTestSuite() {
    keys = new test_support::TemporaryFolder();
    key = new test_support::MinisignKey(*keys / "key");
    account = new test_support::FixtureAccountService();
    releases = new test_support::FixtureReleaseService(*account, std::string(kDownloadHost), {"mirror.kestrova.test"},
                                                       std::string(release_config::service_host()));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the release service goes before the account service it was given,
    // and the folder goes after the key stored in it.
    delete releases;
    delete account;
    delete key;
    delete keys;
  }

  void SetUp() override {
    // An earlier test may have published an update on the shared service, so both channels are put
    // back to "nothing newer". The empty name is the channel used when previews are off.
    releases->set_update("", UpdateAnswer::no_update());
    releases->set_update("preview", UpdateAnswer::no_update());
    // The configuration has to lie beside the program before the shell starts. It names the real
    // service host, the suite's own key and the fixture's certificate authority, so the TLS
    // connection to the fixture can be verified.
    test_support::write_file(folder.program / "desktop-release.json",
                             json{{"update_endpoint", "https://" + std::string(release_config::service_host()) +
                                                          "/desktop/update/{{target}}/{{arch}}/{{current_version}}"},
                                  {"update_public_key", key->public_key()},
                                  {"ca_file", releases->ca_file().string()}}
                                 .dump());
    HeadlessShell& shell = desktop.make();
    auto tasks = std::make_shared<UpdateTasks>();
    // Set before the tasks are handed to the shell, so that automatic checks do not mix their
    // requests into the counts the tests compare.
    tasks->automatic = false;
    shell.manage(tasks);
    // Sends connections for the configured host names to the fixture, while the addresses and the
    // TLS names stay those of the configuration.
    settings->connect_to = releases->connect_to();
    shell.manage(settings);
    shell.manage(std::make_shared<InstallEnvironment>(InstallEnvironment{
        [this]() -> install::registry_access::Registry& { return *registry; }}));
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait"), 60s).ok);
  }
  void TearDown() override {
    // Closing the window ends the shell, so every test also checks that the desktop exits in time
    // with code 0, whatever state the test left the update in.
    desktop.shell().close_window("main");
    EXPECT_EQ(desktop.shell().wait_exit(60s), 0);
  }

  HeadlessShell& shell() { return desktop.shell(); }
  std::shared_ptr<Updates> updates() { return shell().state<Updates>(); }
  std::string instance() { return folder.variables["KESTROVA_INSTANCE_ID"]; }

  HeadlessShell::Answer check(bool manual) { return shell_answer(shell().invoke("update_check", {{"manual", manual}}), 60s); }
  json status() { return shell_answer(shell().invoke("update_status")).value; }
  HeadlessShell::Answer set_preview(bool preview) {
    // `general_set` is given the whole settings value, so the current one is read first and a
    // single member changed. The other settings keep their values.
    json value = shell_answer(shell().invoke("general_get")).value;
    value["preview_updates"] = preview;
    return shell_answer(shell().invoke("general_set", {{"value", value}}));
  }

  // An installer of `version` for this installation, published on both channels; its address.
  std::string publish(const std::string& version, std::optional<std::string> signature = std::nullopt) {
    const fs::path program = folder.root / ("installer-" + version);
    test_support::write_versioned_program(
        test_support::installer_description("Kestrova Acceptance", version, instance(),
                                            test_support::complete_budget_text()),
        program);
    // Kept in the fixture so that a test can compare the downloaded file with what was served. The
    // next `publish` replaces it.
    installer = test_support::read_file(program).value();
    // A given signature takes the place of the correct one; that is how a test publishes a package
    // that downloads well but fails verification.
    return releases->publish_update(version, installer, signature.value_or(key->sign(installer)), "新版本");
  }
  std::size_t update_requests() { return releases->requests_to("/desktop/update/").size(); }
  std::size_t package_requests() { return releases->requests_to("/desktop/").size() - update_requests(); }
  bool cache_empty() {
    const fs::path root = update_candidate::cache_root(desktop.data());
    std::error_code error;
    // A cache root that was never created counts as empty, since a download may fail before
    // anything is stored.
    return !fs::exists(root, error) || fs::is_empty(root, error);
  }
  // Waits until the status satisfies `done` (the download runs meanwhile).
  json wait_status(const std::function<bool(const json&)>& done) {
    json seen;
    // 4000 rounds with 5 ms of sleep allow at least 20 s. Running out adds a failure but does not
    // stop the test, and the last status seen is returned, so the checks after it still run.
    for (int i = 0; i < 4000; ++i) {
      seen = status();
      if (done(seen)) return seen;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the status stayed " << seen.dump();
    return seen;
  }
  bool wait_update_requests(std::size_t count) {
    return releases->wait_requests(
        [&](const auto& log) {
          // Counts over the whole log, earlier tests included, so callers pass a total such as
          // `before + 1`. Each `starts_with` adds 0 or 1.
          std::size_t asked = 0;
          for (const auto& record : log) asked += record.target.starts_with("/desktop/update/");
          return asked >= count;
        },
        20s);
  }

  static inline test_support::TemporaryFolder* keys = nullptr;
  static inline test_support::MinisignKey* key = nullptr;
  static inline test_support::FixtureAccountService* account = nullptr;
  static inline test_support::FixtureReleaseService* releases = nullptr;
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  // Shared with the shell, so a test can change a limit or a wait after the start and the next
  // operation uses it. A new object per test keeps such a change from reaching the others.
  std::shared_ptr<UpdaterSettings> settings = std::make_shared<UpdaterSettings>();
  test_support::TemporaryFolder registry_folder;
  std::unique_ptr<install::registry_access::Registry> registry = install::registry_access::store_registry(registry_folder / "r");
  std::string installer;
};

TEST_F(UpdateOperations, OfTwoChecksCloseTogetherOnlyTheLaterAsks) {
  const std::size_t before = update_requests();
  auto first = shell().invoke("update_check", {{"manual", true}});
  // Shorter than the wait a check makes before it asks, so the first check is still waiting when
  // the second arrives and gives up without a request. That is why the count rises by one and not
  // by two.
  std::this_thread::sleep_for(100ms);
  auto second = shell().invoke("update_check", {{"manual", true}});
  EXPECT_EQ(shell_answer(std::move(first)).value, "superseded");
  EXPECT_EQ(shell_answer(std::move(second)).value, "latest");
  EXPECT_EQ(update_requests(), before + 1);
  EXPECT_EQ(status().at("phase"), "idle");
  EXPECT_TRUE(status().at("checked_at").is_number());
}

TEST_F(UpdateOperations, AManualCheckInFlightGivesWayToTheAutomaticOneWhichAsksAgain) {
  // The queued answer serves one request and is held back, so the first check hangs in its
  // request; the request after it gets the ordinary "no update" answer set in `SetUp`.
  releases->queue_update("", UpdateAnswer::held());
  const std::size_t before = update_requests();
  auto manual = shell().invoke("update_check", {{"manual", true}});
  // The second check may start only once the service has received the first request. Earlier, the
  // first would be overtaken in its wait and just one request would be made.
  ASSERT_TRUE(wait_update_requests(before + 1));
  EXPECT_EQ(status().at("phase"), "checking");
  auto automatic = shell().invoke("update_check", {{"manual", false}});
  EXPECT_EQ(shell_answer(std::move(manual)).value, "superseded");
  EXPECT_EQ(shell_answer(std::move(automatic)).value, "latest");
  const auto asked = releases->requests_to("/desktop/update/");
  ASSERT_EQ(asked.size(), before + 2);
  // Being superseded must also drop the connection and not leave the held request open. The
  // service notices the hang-up a little later, so the log is polled.
  EXPECT_TRUE(releases->wait_requests([&](const auto& log) {
    for (const auto& record : log) if (record.target.starts_with("/desktop/update/") && record.hung_up) return true;
    return false;
  }, 20s));
}

TEST_F(UpdateOperations, ASwitchOfChannelMidRequestSupersedesItAndAsksThePreviewChannel) {
  releases->queue_update("", UpdateAnswer::held());
  const std::size_t before = update_requests();
  auto manual = shell().invoke("update_check", {{"manual", true}});
  ASSERT_TRUE(wait_update_requests(before + 1));
  // Taken before the switch, so the time measured below covers the whole wait of the restarted
  // check.
  const auto switched_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(set_preview(true).ok);
  EXPECT_EQ(shell_answer(std::move(manual)).value, "superseded");
  json now = status();
  EXPECT_EQ(now.at("preview"), true);
  // The restarted check asks the preview channel after its own wait.
  ASSERT_TRUE(wait_update_requests(before + 2));
  EXPECT_GE(std::chrono::steady_clock::now() - switched_at, 500ms);
  const auto asked = releases->requests_to("/desktop/update/");
  // Indexes start at zero: with `before` at 3, entry 3 is the held request and entry 4 the one
  // made after the switch.
  EXPECT_TRUE(asked[before + 1].target.ends_with("?channel=preview")) << asked[before + 1].target;
  EXPECT_TRUE(releases->wait_requests([&](const auto& log) {
    for (const auto& record : log) if (record.target.starts_with("/desktop/update/") && record.hung_up) return true;
    return false;
  }, 20s));
  // An idle phase alone would not show that the restarted check has finished; the time in
  // `checked_at` is needed as well.
  now = wait_status([](const json& s) { return s.at("phase") == "idle" && s.at("checked_at").is_number(); });
  EXPECT_EQ(now.at("preview"), true);
}

TEST_F(UpdateOperations, ADownloadPublishesItsProgressRefusesOtherOperationsAndHoldsTheCandidate) {
  const std::string url = publish("0.3.4");
  // Rounds up so that the installer goes out in four pieces. For 4001 bytes a piece is 1001, and
  // the steps are 1001, 2002 and 3003 bytes, or 25, 50 and 75 percent. Rounding down to 1000 would
  // leave a fifth piece of one byte.
  const std::size_t piece = (installer.size() + 3) / 4;
  releases->fault_asset(url, {ReleaseAssetFault{ReleaseAssetFault::Kind::stepped, 0, 0, piece, {}}});
  auto download = shell().invoke("update_download");
  for (const int expected : {25, 50, 75}) {
    // The service stops after each piece until `release_pieces` lets the next one go, so the
    // progress stands still while it is polled and no step can be missed.
    const json seen = wait_status([&](const json& s) { return s.at("progress") == expected; });
    EXPECT_EQ(seen.at("phase"), "downloading");
    if (expected == 25) {
      // Everything else is refused meanwhile, and changes nothing.
      EXPECT_EQ(check(true).value, "busy");
      // The two commands refuse differently: a check answers with the word "busy", a second
      // download with the text of `kOperationBusy`.
      EXPECT_EQ(shell_answer(shell().invoke("update_download")).value, std::string(kOperationBusy));
      const auto refused = set_preview(true);
      EXPECT_FALSE(refused.ok);
      EXPECT_EQ(refused.value, "更新正在进行，请完成后切换通道。");
      EXPECT_EQ(shell_answer(shell().invoke("general_get")).value.at("preview_updates"), false);
      EXPECT_EQ(status().at("progress"), 25);
    }
    releases->release_pieces(1);
  }
  const auto answer = shell_answer(std::move(download), 60s);
  EXPECT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  json now = status();
  // The phase turns to "ready" with the answer of the command, and by then the candidate below is
  // already held.
  EXPECT_EQ(now.at("phase"), "ready");
  EXPECT_EQ(now.at("progress"), 100);
  EXPECT_EQ(now.at("available"), "0.3.4");
  EXPECT_EQ(now.at("notes"), "新版本");
  ASSERT_TRUE(updates()->candidate());
  EXPECT_EQ(updates()->candidate()->saved.version, "0.3.4");
  EXPECT_EQ(test_support::read_file(updates()->candidate()->installer()), installer);
  EXPECT_EQ(updates()->failures(), 0u);

  // Held: nothing more is asked; an automatic check answers "ready" untouched, a manual one
  // checks whether it can be installed (this test's installation is not registered).
  const std::size_t asked = update_requests();
  EXPECT_EQ(shell_answer(shell().invoke("update_download")).value, nullptr);
  EXPECT_EQ(check(false).value, "ready");
  EXPECT_EQ(status().at("phase"), "ready");
  EXPECT_EQ(check(true).value, std::string(kNotInstalledByInstaller));
  EXPECT_EQ(status().at("phase"), "blocked");
  // Covers the repeated download and both checks: a held candidate is enough for all three, so the
  // service was not asked again.
  EXPECT_EQ(update_requests(), asked);
}

TEST_F(UpdateOperations, APackageWithoutALengthStaysAtZeroUntilItIsVerified) {
  const std::string url = publish("0.3.5");
  // A chunked body announces no length, so no percentage can be worked out. The pause between the
  // pieces makes the transfer last long enough for the 2 ms polling to see it.
  releases->fault_asset(url, {ReleaseAssetFault{ReleaseAssetFault::Kind::chunked, 0, 0, 1024, 20ms}});
  auto download = shell().invoke("update_download");
  std::set<int> seen;
  json last;
  for (int i = 0; i < 4000; ++i) {
    last = status();
    if (last.at("phase") == "downloading") seen.insert(last.at("progress").get<int>());
    if (last.at("phase") == "ready" || last.at("phase") == "error") break;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(shell_answer(std::move(download), 60s).ok);
  EXPECT_EQ(last.at("phase"), "ready");
  // The exact set demands two things: the downloading phase was seen at least once, and its
  // progress never showed another value than 0.
  EXPECT_EQ(seen, std::set<int>{0});
}

TEST_F(UpdateOperations, AFailedTransferOrSignatureKeepsNothingAndCountsOnce) {
  // The limit is 1048576 bytes. The oversized case below announces 1048577, one more than allowed,
  // while the ordinary installers stay under it, so the other cases fail for their own reasons.
  settings->package_limit = 1 << 20;
  struct Case {
    std::string name;
    std::optional<ReleaseAssetFault> fault;
    bool bad_signature = false;
  };
  using Kind = ReleaseAssetFault::Kind;
  const std::vector<Case> cases{
      {"a bad signature", std::nullopt, true},
      {"a cut body", ReleaseAssetFault{Kind::cut, 0, 0, 100, {}}},
      {"a redirect", ReleaseAssetFault{Kind::redirects, 0, 1, 0, {}}},
      {"a server error", ReleaseAssetFault{Kind::status, 503, 0, 0, {}}},
      {"a length over the limit", ReleaseAssetFault{Kind::oversized, 0, 0, (1 << 20) + 1, {}}},
      {"a zero length", ReleaseAssetFault{Kind::oversized, 0, 0, 0, {}}},
      {"a longer body", ReleaseAssetFault{Kind::longer, 0, 0, 10, {}}},
  };
  std::uint32_t failures = updates()->failures();
  for (const Case& one : cases) {
    // The bad signature comes from the right key over another text, so the package arrives whole
    // and fails at verification.
    const std::string url = publish("0.3.6", one.bad_signature ? std::optional(key->sign("other")) : std::nullopt);
    if (one.fault) releases->fault_asset(url, {*one.fault});
    const auto answer = shell_answer(shell().invoke("update_download"), 60s);
    EXPECT_FALSE(answer.ok) << one.name;
    EXPECT_EQ(answer.value, std::string(kDownloadFailed)) << one.name;
    const json now = status();
    EXPECT_EQ(now.at("phase"), "error") << one.name;
    EXPECT_EQ(now.at("error"), std::string(kDownloadFailed)) << one.name;
    // The version found stays in the status after the failure: it is the transfer that failed, not
    // the check that came before it.
    EXPECT_EQ(now.at("available"), "0.3.6") << one.name;
    // The expected count grows by one per case. No case succeeds in between, so a failure counted
    // twice or not at all shows up here.
    EXPECT_EQ(updates()->failures(), ++failures) << one.name;
    EXPECT_FALSE(updates()->candidate()) << one.name;
    EXPECT_TRUE(cache_empty()) << one.name;
  }
  // A body that grows past the limit without announcing it ends too.
  settings->package_limit = 4096;
  const std::string url = publish("0.3.6");
  releases->fault_asset(url, {ReleaseAssetFault{Kind::chunked, 0, 0, 1024, {}}});
  EXPECT_EQ(shell_answer(shell().invoke("update_download"), 60s).value, std::string(kDownloadFailed));
  EXPECT_TRUE(cache_empty());
}

TEST_F(UpdateOperations, NothingNewerLeavesTheStatusIdleAndThePreviewChannelMarksTheCandidate) {
  // Gives the count something to lose: a download that finds nothing newer counts as a success and
  // sets it back to 0.
  updates()->add_failure();
  EXPECT_EQ(shell_answer(shell().invoke("update_download"), 60s).value, nullptr);
  json now = status();
  EXPECT_EQ(now.at("phase"), "idle");
  EXPECT_EQ(now.at("available"), nullptr);
  EXPECT_EQ(updates()->failures(), 0u);

  // The switch's own check goes first.
  std::size_t before = update_requests();
  ASSERT_TRUE(set_preview(true).ok);
  // Turning previews on starts a check of its own. Waiting for its request and then for its result
  // keeps it from superseding or blocking the download below, and `before` is then taken anew.
  ASSERT_TRUE(wait_update_requests(before + 1));
  wait_status([](const json& s) { return s.at("phase") == "idle" && s.at("checked_at").is_number(); });
  before = update_requests();
  publish("0.3.7");
  // `publish` offers the version on both channels. Taking it back from the ordinary one means that
  // the download can find it only by asking the preview channel.
  releases->set_update("", UpdateAnswer::no_update());
  HeadlessShell::Answer answer;
  // The status may read idle a moment before the finished check gives up its hold on the
  // operation, so a busy answer is tried again, up to 100 times with 20 ms between.
  for (int i = 0; i < 100; ++i) {
    answer = shell_answer(shell().invoke("update_download"), 60s);
    if (answer.value != std::string(kOperationBusy)) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(answer.ok) << answer.value;
  now = status();
  EXPECT_EQ(now.at("phase"), "ready");
  EXPECT_EQ(now.at("preview"), true);
  ASSERT_TRUE(updates()->candidate());
  // The mark comes from the channel in use at the time of the download and is stored with the
  // candidate, as the record's `preview` member.
  EXPECT_TRUE(updates()->candidate()->saved.preview);
  const auto asked = releases->requests_to("/desktop/update/");
  ASSERT_GT(asked.size(), before);
  EXPECT_TRUE(asked.back().target.ends_with("?channel=preview"));
}

// The check on an update state of the test's own, with its own clock.
class UpdateCheckSpacing : public UpdateOperations {
 protected:
  void SetUp() override {
    UpdateOperations::SetUp();
    settings->request_wait = 20ms;
    // Built after the base set-up because it needs the data folder and the configuration of the
    // running shell. The lambda reads the fixture's `now` at each call, so adding to `now` moves
    // the spacing at once, while network waits still use real time. The running version is 0.3.3,
    // below the versions published here.
    spaced = Updates::create(desktop.data(), instance(), updates()->config(), "0.3.3", [this] { return now; });
  }
  std::string run(bool manual, Updates& target) {
    // The coroutine runs on the desktop's executor while the test thread blocks on the future.
    // `target` is passed by reference and stays alive because `get` returns only after the check
    // has ended.
    auto future = asio::co_spawn(desktop.runtime().executor(), update_commands::run_check(shell(), target, manual),
                                 asio::use_future);
    auto outcome = future.get();
    return outcome ? *outcome : "error: " + outcome.error();
  }
  std::string run(bool manual) { return run(manual, *spaced); }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<Updates> spaced;
};

TEST_F(UpdateCheckSpacing, AutomaticChecksFollowTheSpacingAndTheFailureCount) {
  auto unconfigured = Updates::create(desktop.data(), instance(), std::nullopt, "0.3.3");
  const std::size_t before = update_requests();
  // Without a configuration there is no address to ask, so the check ends before any request.
  EXPECT_EQ(run(false, *unconfigured), "unconfigured");
  EXPECT_EQ(update_requests(), before);

  EXPECT_EQ(run(false), "latest");
  // Automatic checks are ten minutes apart, the limit included: after 9 minutes the check answers
  // from the last result, after 9 + 1 it asks again.
  now += 9min;
  EXPECT_EQ(run(false), "cached");
  EXPECT_EQ(update_requests(), before + 1);
  now += 1min;
  EXPECT_EQ(run(false), "latest");
  EXPECT_EQ(update_requests(), before + 2);

  // Two failures: due again 120 s after the last one.
  for (int i = 0; i < 2; ++i) spaced->add_failure();
  // The wait counts from the last attempt, so the attempt is moved to the current fake time. After
  // 119 s the check is still held back, at 120 s it goes, well before the ten minutes that apply
  // without failures.
  spaced->set_last_attempt_now();
  now += 119s;
  EXPECT_EQ(run(false), "cached");
  now += 1s;
  publish("0.3.8");
  releases->set_update("preview", UpdateAnswer::no_update());
  EXPECT_EQ(run(false), "available");
  // An automatic check that succeeds leaves the failure count alone, in contrast to the manual one
  // further down.
  EXPECT_EQ(spaced->failures(), 2u);
  EXPECT_EQ(spaced->status().available, "0.3.8");
  // Found and not yet due: still "available", nothing asked.
  EXPECT_EQ(run(false), "available");
  EXPECT_EQ(update_requests(), before + 3);

  // Five failures stop the automatic checks; a manual one goes and zeroes the count.
  releases->set_update("", UpdateAnswer::no_update());
  // Brings the count from 2 to 5. The hour that follows is longer than both waits above, so it is
  // the count and not the spacing that stops the check.
  for (int i = 0; i < 3; ++i) spaced->add_failure();
  now += 1h;
  // The answer comes from the status kept since 0.3.8 was found, although the service no longer
  // offers it. The manual check below asks and clears the finding.
  EXPECT_EQ(run(false), "available");
  EXPECT_EQ(update_requests(), before + 3);
  EXPECT_EQ(run(true), "latest");
  EXPECT_EQ(spaced->failures(), 0u);
  EXPECT_EQ(update_requests(), before + 4);
  EXPECT_EQ(spaced->status().phase, kPhaseIdle);
}

TEST_F(UpdateCheckSpacing, AFailedSecondReadOfTheChannelLeavesTheStatusIdle) {
  UpdateAnswer late = UpdateAnswer::no_update();
  // The delay leaves a second between the request and its answer, in which the settings file can
  // be replaced. The channel was read once before the request and is read again after the answer.
  late.delay = 1s;
  releases->queue_update("", late);
  const std::size_t before = update_requests();
  auto future = asio::co_spawn(desktop.runtime().executor(), update_commands::run_check(shell(), *spaced, true),
                               asio::use_future);
  ASSERT_TRUE(wait_update_requests(before + 1));
  const fs::path settings_file = core::storage_paths::config_dir(desktop.data()) / "general.json";
  // A folder in the settings file's place: the second read of the channel fails.
  const auto kept = test_support::read_file(settings_file);
  fs::remove(settings_file);
  fs::create_directory(settings_file);
  // The future has to finish before the folder is taken away. Restored earlier, the file could be
  // read normally and the check would succeed.
  auto outcome = future.get();
  fs::remove(settings_file);
  if (kept) test_support::write_file(settings_file, *kept);
  ASSERT_FALSE(outcome.has_value());
  // The error must not leave the status at "checking", and the attempt must not be recorded;
  // otherwise the spacing would answer the next automatic check with "cached".
  EXPECT_EQ(spaced->status().phase, kPhaseIdle);
  EXPECT_FALSE(spaced->last_attempt());
  // So the next automatic check goes at once.
  EXPECT_EQ(run(false), "latest");
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
