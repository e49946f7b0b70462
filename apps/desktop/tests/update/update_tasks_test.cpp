// The automatic update tasks: the interval rule, passes that never overlap, and the desktop
// update task on the real start-up against the fixture update endpoint: its first pass checks and
// downloads, later passes ask nothing, a restart keeps the candidate, a channel switch discards
// it and asks the new channel, and the exit hangs up on a request in flight.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../shell/shell_testing.hpp"
#include "kestrova/base/async/interval.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/test_support/release_service.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "shell/update_checks.hpp"
#include "update/update_commands.hpp"
#include "update/update_request.hpp"
#include "update/update_tasks.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::UpdateAnswer;
using namespace update;

TEST(UpdateTaskTicks, MissedTicksFallOnTheNextMultipleOfThePeriod) {
  using Ms = std::chrono::milliseconds;
  // Any fixed point will do, since the rule works on differences from the first tick.
  const std::chrono::steady_clock::time_point first{};
  struct Case {
    Ms ended;  // when the pass ended, from the first tick
    Ms period;
    Ms next;
  };
  // The next tick lies strictly after the end of the pass. A pass that ends at 250 ms skips the
  // missed tick at 200 and goes on at 300, and one that ends exactly at 300 waits for 400.
  for (const Case& one : {Case{0ms, 100ms, 100ms}, Case{50ms, 100ms, 100ms}, Case{250ms, 100ms, 300ms},
                          Case{300ms, 100ms, 400ms}, Case{1234ms, 1000ms, 2000ms}, Case{30ms, 15000ms, 15000ms}}) {
    EXPECT_EQ(base::next_tick(first, first + one.ended, one.period) - first, one.next)
        << one.ended.count() << " " << one.period.count();
  }
}

TEST(UpdateTaskTicks, ASlowPassIsNeverOverlappedAndTheNextTickWaitsForIt) {
  asio::io_context io;
  std::vector<std::chrono::steady_clock::time_point> starts;
  int running = 0;
  int most = 0;
  auto task = base::spawn_task(
      io.get_executor(),
      automatic_updates::run_periodically(100ms, [&]() -> base::Awaitable<void> {
        // The inner lambda captures nothing and takes references as parameters, because parameters
        // are kept in the coroutine's frame. Captures would stay in the lambda object, a temporary
        // that is gone once the coroutine has been returned.
        return [](std::vector<std::chrono::steady_clock::time_point>& starts, int& running,
                  int& most) -> asio::awaitable<void> {
          starts.push_back(std::chrono::steady_clock::now());
          // Counted up before the wait and down after it, so a second pass starting in between
          // would raise the peak to 2.
          most = std::max(most, ++running);
          // Longer than the period of 100 ms, so each pass misses ticks. With exact timers the
          // passes start at 0, 300, 600, 900 and 1200 ms.
          asio::steady_timer pass(co_await asio::this_coro::executor, 250ms);
          co_await pass.async_wait(asio::use_awaitable);
          --running;
        }(starts, running, most);
      }));
  asio::steady_timer stop(io, 1300ms);
  // The periodic task has no end of its own, so run() below would not return without this abort.
  stop.async_wait([&](auto) { task.abort(); });
  io.run();
  // Five starts fit before the stop at 1300 ms. Asking for three leaves room for a busy machine,
  // and the loop below needs at least two.
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(most, 1);
  // The next tick waits for the pass (the rule itself is the table above).
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 250ms) << i;
}

// Holds one signing key and one release host for the suite, and for each test a host folder in
// which the desktop can be started, closed and started again.
class UpdateTasksOnStartUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new test_support::TemporaryFolder();
    // The key is written inside the folder made just before, so the teardown deletes the key first
    // and the folder last.
    key = new test_support::MinisignKey(*keys / "key");
    account = new test_support::FixtureAccountService();
    releases = new test_support::FixtureReleaseService(*account, "downloads.kestrova.test", {},
                                                       std::string(release_config::service_host()));
  }
  static void TearDownTestSuite() {
    delete releases;
    delete account;
    delete key;
    delete keys;
  }

  void SetUp() override {
    releases->set_update("", UpdateAnswer::no_update());
    releases->set_update("preview", UpdateAnswer::no_update());
    // The desktop reads its endpoint and key from this file. The public key belongs to the key
    // that publish() signs with, so a published installer verifies.
    test_support::write_file(folder.program / "desktop-release.json",
                             json{{"update_endpoint", "https://" + std::string(release_config::service_host()) +
                                                          "/desktop/update/{{target}}/{{arch}}/{{current_version}}"},
                                  {"update_public_key", key->public_key()}}
                                 .dump());
    // The release host and its authority as a developer gives them to the desktop.
    folder.variables["KESTROVA_RELEASE_CA_FILE"] = releases->ca_file().string();
    folder.variables["KESTROVA_RELEASE_CONNECT_TO"] = releases->connect_to();
  }

  // `before` runs once the instance is known, before the start-up.
  void open(std::chrono::milliseconds desktop_period = 100ms, const std::function<void()>& before = {}) {
    // A restart keeps the data root and the instance.
    const auto kept = folder.variables;
    // The counter is compared before it goes up, so this is false for the first start and true for
    // each later one.
    const bool again = opened++ > 0;
    desktop.emplace(folder);
    // Put back after the desktop is made, so that a restart sees the data root and instance of the
    // first start and not new ones.
    if (again) folder.variables = kept;
    if (before) before();
    HeadlessShell& shell = desktop->make();
    auto tasks = std::make_shared<UpdateTasks>();
    // Set before the shell starts, so that the first wait between passes already uses it.
    tasks->desktop_period = desktop_period;
    shell.manage(tasks);
    // A failed assertion only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait"), 60s).ok);
  }
  void close() {
    desktop->shell().close_window("main");
    // Waits for the whole shutdown before the desktop is destroyed, and expects a clean exit code.
    EXPECT_EQ(desktop->shell().wait_exit(60s), 0);
    desktop.reset();
  }
  void TearDown() override {
    // A test that closed the desktop itself has emptied the optional, so it is not closed twice.
    if (desktop) close();
  }

  HeadlessShell& shell() { return desktop->shell(); }
  json status() { return shell_answer(shell().invoke("update_status")).value; }
  // Polls every 5 ms for at least 30 s in all. When time runs out it records a failure and still
  // returns the last status, so the caller's checks can show it.
  json wait_status(const std::function<bool(const json&)>& done) {
    json seen;
    for (int i = 0; i < 6000; ++i) {
      seen = status();
      if (done(seen)) return seen;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the status stayed " << seen.dump();
    return seen;
  }
  // Waits until the desktop task has made `count` more check requests of its own.
  void wait_passes(std::uint64_t count) {
    auto checks = shell().state<UpdateChecks>();
    // Relative to the count found now, because passes made before this call must not count.
    const std::uint64_t target = checks->desktop.value() + count;
    for (int i = 0; i < 6000 && checks->desktop.value() < target; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GE(checks->desktop.value(), target);
  }
  // Counts over the whole suite and both channels, so tests compare it with an earlier value.
  std::size_t update_requests() { return releases->requests_to("/desktop/update/").size(); }

  void publish(const std::string& version) {
    const fs::path program = folder.root / ("installer-" + version);
    // The installer's description carries the instance id, which is known only after the desktop
    // has been made. That is why open() calls this through `before`.
    test_support::write_versioned_program(
        test_support::installer_description("Kestrova Acceptance", version, folder.variables["KESTROVA_INSTANCE_ID"],
                                            test_support::complete_budget_text()),
        program);
    // Read back from the written file, because the signature must cover exactly the bytes that the
    // host serves.
    const std::string bytes = test_support::read_file(program).value();
    releases->publish_update(version, bytes, key->sign(bytes), "修复");
  }

  static inline test_support::TemporaryFolder* keys = nullptr;
  static inline test_support::MinisignKey* key = nullptr;
  static inline test_support::FixtureAccountService* account = nullptr;
  static inline test_support::FixtureReleaseService* releases = nullptr;
  HostFolder folder;
  std::optional<DesktopOnHeadlessShell> desktop;
  int opened = 0;
};

TEST_F(UpdateTasksOnStartUp, TheFirstPassDownloadsLaterOnesAndARestartAskNothingAndASwitchAsksAgain) {
  const std::size_t before = update_requests();
  // The update is published before the start, so the first pass already finds it.
  ASSERT_NO_FATAL_FAILURE(open(100ms, [&] { publish("0.3.4"); }));
  // Also stops at an error, so a failed download shows at once instead of after the full wait.
  json now = wait_status([](const json& s) { return s.at("phase") == "ready" || s.at("phase") == "error"; });
  EXPECT_EQ(now.at("phase"), "ready") << now.dump();
  EXPECT_EQ(now.at("available"), "0.3.4");
  // The pass checked and then the download asked again; later passes ask nothing.
  EXPECT_EQ(update_requests(), before + 2);
  // Proves that the passes really ran, since an unchanged request count could also mean that the
  // task stood still.
  wait_passes(3);
  EXPECT_EQ(update_requests(), before + 2);
  close();

  // The candidate outlives the program: ready at once, nothing asked.
  ASSERT_NO_FATAL_FAILURE(open());
  // Read once without waiting: a candidate that had to be downloaded again would not be ready yet.
  EXPECT_EQ(status().at("phase"), "ready");
  wait_passes(2);
  EXPECT_EQ(update_requests(), before + 2);
  EXPECT_EQ(status().at("phase"), "ready");

  // The preview channel: the candidate goes, and one check asks the new channel after its wait.
  releases->set_update("preview", UpdateAnswer::no_update());
  // The whole settings value is read, changed in one field and written back, so the other settings
  // stay as they were.
  json value = shell_answer(shell().invoke("general_get")).value;
  value["preview_updates"] = true;
  // Taken before the switch, so the measured time cannot come out shorter than the real wait.
  const auto switched_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(shell_answer(shell().invoke("general_set", {{"value", value}})).ok);
  // Read right after the answer: the candidate must be gone by then, not only when the new check
  // runs.
  now = status();
  EXPECT_EQ(now.at("phase"), "idle");
  EXPECT_EQ(now.at("preview"), true);
  EXPECT_EQ(now.at("available"), nullptr);
  EXPECT_FALSE(shell().state<Updates>()->candidate());
  ASSERT_TRUE(releases->wait_requests(
      [&](const auto& log) {
        for (const auto& record : log) {
          if (record.target.ends_with("?channel=preview")) return true;
        }
        return false;
      },
      20s));
  EXPECT_GE(std::chrono::steady_clock::now() - switched_at, 500ms);
  // The phase is idle both before and after the check, so only the time of the check tells that it
  // has finished.
  now = wait_status([](const json& s) { return s.at("checked_at").is_number(); });
  EXPECT_EQ(now.at("phase"), "idle");
}

TEST_F(UpdateTasksOnStartUp, TheExitHangsUpOnACheckInFlight) {
  releases->set_update("", UpdateAnswer::held());
  const std::size_t before = update_requests();
  // With a period of one hour no second pass starts during the test, so the held request is the
  // only one in flight.
  ASSERT_NO_FATAL_FAILURE(open(1h));
  // The exit is worth testing only once the request has reached the host. Adding the comparison
  // counts 1 for each update request.
  ASSERT_TRUE(releases->wait_requests(
      [&](const auto& log) {
        std::size_t asked = 0;
        for (const auto& record : log) asked += record.target.starts_with("/desktop/update/");
        return asked > before;
      },
      20s));
  EXPECT_EQ(status().at("phase"), "checking");
  // The exit must not wait for the held answer, which never comes. close() fails the test if the
  // program is not gone after 60 s.
  close();
  EXPECT_TRUE(releases->wait_requests(
      [&](const auto& log) {
        // Passes over the requests logged before this test, so a hang-up left by an earlier one
        // cannot satisfy the wait.
        std::size_t seen = 0;
        for (const auto& record : log) {
          if (record.target.starts_with("/desktop/update/") && seen++ >= before && record.hung_up) return true;
        }
        return false;
      },
      20s));
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
