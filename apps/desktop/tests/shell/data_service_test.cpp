// The market data service in the desktop: built by the real start-up,
// switched with the profile, slotted into an account's runtime for
// admission, stopped by the exit; and its three status commands.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/profiles/data_admission.hpp"
#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/market/data_store.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/profile_state.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;

// A data job that loops on a timer until it is aborted.
asio::awaitable<void> data_test_looping_job(std::shared_ptr<std::atomic<bool>> running) {
  // The timer lives on the executor the coroutine runs on. The loop has no exit condition of its
  // own: with use_awaitable a cancelled wait is thrown as an exception, and that is what carries
  // the coroutine out.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Stored before the first wait, so whoever polls the flag knows the body itself is running and
  // not merely spawned.
  running->store(true);
  for (;;) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The hash and the size come from the content itself, so the entry agrees with an object file that
// holds the same bytes. "first object", for example, gives a size of 12.
runtime::DataFile data_test_file(std::string_view content) {
  runtime::DataFile file;
  file.sha256 = base::sha256_hex(content);
  file.size_bytes = content.size();
  file.partition = "all";
  return file;
}

// A plan of two objects, with the objects written into the store.
runtime::DataPlan data_test_objects(const fs::path& market) {
  // The request starts on 2024-01-01 while the view's data starts on 2024-01-02; both end on
  // 2024-12-31, the date the status is later expected to give as local_daily_date.
  runtime::DataPlan plan;
  plan.request.release_id = base::sha256_hex("release");
  plan.request.dataset_ids = {"raw/market/bars_1d_equity"};
  plan.request.dates = {"2024-01-01", "2024-12-31"};
  runtime::DatasetPlan dataset;
  dataset.view.dataset_id = "raw/market/bars_1d_equity";
  dataset.view.name = "日线";
  dataset.view.date_mode = "daily";
  dataset.view.dates = runtime::DataRange{"2024-01-02", "2024-12-31"};
  dataset.manifest_sha256 = base::sha256_hex("manifest");
  dataset.spec = nlohmann::json::object();
  // The contents are short plain texts, not real Parquet data. Nothing in these tests reads them
  // as tables; the name under objects/ is the SHA-256 of the content plus ".parquet", and a test
  // that wants to remove one object computes the same name again.
  for (std::string_view content : {"first object", "second object"}) {
    dataset.files.push_back(data_test_file(content));
    shell_write(market / "objects" / (base::sha256_hex(content) + ".parquet"), content);
  }
  plan.datasets.push_back(std::move(dataset));
  return plan;
}

// Runs each test on a desktop of its own. The folder is declared before the desktop because the
// desktop is constructed from it, and it is destroyed after it. Variables and files that start-up
// should see go into the folder before start() is called.
class DataServiceDesktopTest : public ::testing::Test {
 protected:
  // Returns a reference, so it can only use EXPECT: the ASSERT macros need a void function. A
  // failed start therefore does not stop the test, which is why callers check `data` with
  // ASSERT_TRUE before they use it.
  HeadlessShell& start() {
    HeadlessShell& shell = desktop.make();
    EXPECT_TRUE(shell.start());
    EXPECT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    data = shell.state<runtime::DataService>();
    EXPECT_TRUE(data) << "the start-up registers the data service";
    return shell;
  }

  // Spawns the switch on the runtime's executor and blocks until it is done, so it has to be
  // called from the test's thread and not from work on that executor. An exception in the
  // coroutine comes out of get().
  std::expected<void, SwitchFailure> switch_to(std::optional<std::string> account) {
    auto client = desktop.shell().state<runtime::account::AccountClient>();
    return asio::co_spawn(desktop.runtime().executor(),
                          profile_state::switch_profile(desktop.shell(), client, std::move(account)), asio::use_future)
        .get();
  }

  // Folds the outcomes into one text to compare. The prefix keeps a refused lease apart from a
  // refusal by the admission itself. The lease ends with the call, so it does not hold up a later
  // profile switch.
  std::string admission() {
    auto profiles = desktop.shell().state<runtime::RuntimeProfiles>();
    auto lease = profiles->lease();
    if (!lease) return "no lease: " + lease.error();
    auto admitted = runtime::data_admission::admitted(lease->runtime());
    return admitted ? "admitted" : admitted.error();
  }

  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<runtime::DataService> data;
};

// Walks one service through its states in a fixed order: guest, account without data, account with
// an activated plan, one object lost, switched off. Each step builds on the one before it.
TEST_F(DataServiceDesktopTest, TheServiceFollowsTheProfileIntoAdmission) {
  start();
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->signed_in()) << "switched off after start-up as a guest";
  EXPECT_EQ(admission(), runtime::kDataNotReady) << "the guest's slot stays empty";

  ASSERT_TRUE(switch_to("account-1"));
  EXPECT_TRUE(data->signed_in());
  EXPECT_EQ(admission(), runtime::kDataNotReady) << "the account's slot holds the service";

  // A plan activated from the test's objects admits at once.
  const fs::path market = *data->market_root();
  // The object files are written here, before the activation below refers to them.
  const runtime::DataPlan plan = data_test_objects(market);
  // ASSERT_TRUE inside the lambda leaves only the lambda. After a failed activation the test goes
  // on, and the admission check that follows fails as well.
  data->with_state([&](runtime::DataServiceStatus& status) {
    auto activated = runtime::data_store::activate(market, data->selection_key(), status, plan);
    ASSERT_TRUE(activated) << activated.error();
  });
  EXPECT_EQ(admission(), "admitted");
  auto status = shell_answer(desktop.shell().invoke("data_status"));
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["phase"], "ready");
  EXPECT_EQ(status.value["local_daily_date"], "2024-12-31");
  EXPECT_EQ(status.value["installed"].size(), 1u);
  std::string written;
  // The raw text is compared, not the parsed value: nlohmann::json sorts object keys, so a change
  // in the order of members would not show in parsed JSON.
  data->with_state([&](runtime::DataServiceStatus& state) { written = runtime::status_text(state).value_or(""); });
  EXPECT_EQ(status.text, written) << "the members in their declared order";

  // A deleted object refuses, and the status says why.
  fs::remove(market / "objects" / (base::sha256_hex("second object") + ".parquet"));
  // The file was removed behind the service's back, and the first object is still there: one
  // missing object out of two is enough to refuse.
  EXPECT_EQ(admission(), runtime::kDataNotReady);
  status = shell_answer(desktop.shell().invoke("data_status"));
  EXPECT_EQ(status.value["error"], std::string(runtime::data_index::kLocalIncomplete));
  EXPECT_EQ(status.value["initial_ready"], false);

  // Switched off: the sign-in text, whatever is installed.
  asio::co_spawn(desktop.runtime().executor(), data->restart(), asio::use_future).get();
  EXPECT_EQ(admission(), runtime::kDataSignInRequired);
}

TEST_F(DataServiceDesktopTest, ClosingAbortsTheSlottedJobBeforeTheExit) {
  HeadlessShell& shell = start();
  ASSERT_TRUE(data);
  auto running = std::make_shared<std::atomic<bool>>(false);
  // The test keeps its own share of the handle, so it can still ask about the job after the
  // service has let go of the slot.
  auto job = std::make_shared<base::TaskHandle<void>>(
      base::spawn_task(desktop.runtime().executor(), data_test_looping_job(running)));
  // The job is slotted first and then waited for until it runs. Without that wait the close could
  // come before the body had started, and no running job would be aborted.
  data->with_job([&](runtime::DataService::Job& slot) { slot = job; });
  while (!running->load()) std::this_thread::sleep_for(1ms);
  shell.close_window("main");
  EXPECT_EQ(shell.wait_exit(20s), 0);
  // Asked straight after the exit with no further waiting, so the job must have ended by the time
  // the exit code is there.
  EXPECT_TRUE(job->is_finished());
}

TEST_F(DataServiceDesktopTest, PreferencesAndThePreviewCommands) {
  // The marker is there, but the variable set to "0" outranks it.
  shell_write(folder.root / "share" / "Kestrova" / "development-preview.enabled", "");
  folder.variables["KESTROVA_DEVELOPMENT_PREVIEW"] = "0";
  HeadlessShell& shell = start();
  ASSERT_TRUE(data);
  ASSERT_TRUE(switch_to("account-1"));

  auto set = shell_answer(shell.invoke("data_preferences", {{"enabled", false}}));
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value, nullptr);
  std::ifstream setting(core::storage_paths::config_dir(desktop.data()) / "data-sync.json");
  // The whole file is compared: the bare JSON value, without a trailing newline.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(setting), {}), "false");
  EXPECT_EQ(shell_answer(shell.invoke("data_status")).value["auto_sync"], false);

  auto refused = shell_answer(shell.invoke("data_subscription_preview", {{"mode", "free"}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, std::string(runtime::kPreviewDisabled));
  // The mode is case-sensitive. "Free" fails while the arguments are read, so the answer names
  // `mode`; the valid "free" above gets as far as the check for the disabled preview.
  auto wrong = shell_answer(shell.invoke("data_subscription_preview", {{"mode", "Free"}}));
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.value.get<std::string>().find("invalid args `mode`"), std::string::npos) << wrong.value;
  // Neither refused call has moved the mode.
  EXPECT_EQ(data->preview_mode(), runtime::SubscriptionPreview::actual);
  auto status = shell_answer(shell.invoke("data_status"));
  EXPECT_EQ(status.value["preview_available"], false);
  EXPECT_EQ(status.value["subscription_preview"], "actual");
}

TEST_F(DataServiceDesktopTest, ThePreviewSwitchesWhereItIsEnabled) {
  folder.variables["KESTROVA_DEVELOPMENT_PREVIEW"] = "1";
  HeadlessShell& shell = start();
  ASSERT_TRUE(data);
  ASSERT_TRUE(switch_to("account-1"));
  // Leftovers of an earlier sync are planted so that the answer can show the switch clearing them:
  // 3 bytes become 0 and the error text becomes null.
  data->with_state([](runtime::DataServiceStatus& status) {
    status.completed_bytes = 3;
    status.error = "earlier";
  });
  auto answer = shell_answer(shell.invoke("data_subscription_preview", {{"mode", "free"}}));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["subscription_preview"], "free");
  EXPECT_EQ(answer.value["preview_available"], true);
  EXPECT_EQ(answer.value["completed_bytes"], 0);
  EXPECT_EQ(answer.value["error"], nullptr);
  EXPECT_EQ(shell_answer(shell.invoke("data_status")).value["preview_available"], true);
  // A profile switch brings the preview back to actual.
  ASSERT_TRUE(switch_to("account-2"));
  EXPECT_EQ(shell_answer(shell.invoke("data_status")).value["subscription_preview"], "actual");
}

TEST_F(DataServiceDesktopTest, TheDownloadDevelopmentSettingsAreKeptOnlyForLoopback) {
  // Both variables are set before start(), which makes the desktop. The mapping reads
  // host:port:host:port, and its second half is the loopback target that lets both settings stand.
  folder.variables["KESTROVA_DATA_CA_FILE"] = "/tmp/test-ca.pem";
  folder.variables["KESTROVA_DATA_CONNECT_TO"] = "data.kestrova.com:443:127.0.0.1:4443";
  start();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->settings().transfer.ca_file, std::filesystem::path("/tmp/test-ca.pem"));
  EXPECT_EQ(data->settings().transfer.connect_to, "data.kestrova.com:443:127.0.0.1:4443");
}

TEST_F(DataServiceDesktopTest, AMappingElsewhereDropsBothDownloadSettings) {
  folder.variables["KESTROVA_DATA_CA_FILE"] = "/tmp/test-ca.pem";
  folder.variables["KESTROVA_DATA_CONNECT_TO"] = "data.kestrova.com:443:192.0.2.1:443";
  start();
  ASSERT_TRUE(data);
  // The whole struct is compared with a default one, so the CA file has to go too, although only
  // the mapping points away from loopback.
  EXPECT_EQ(data->settings().transfer, runtime::account_http::TransferSettings{});
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
