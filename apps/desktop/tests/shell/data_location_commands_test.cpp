// The market-data commands that start and reconcile the sync and that choose
// and change the location, through the in-process invoke entry: the folder
// dialog of `data_pick_location` (scripted dialogs of the headless shell),
// `data_sync` and `data_reconcile` against the fixture data service, and the
// guards and the move of `data_location` on real folders.

#include "command_modules_testing.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/platform/credentials.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/services/terminals.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "kestrova/test_support/real_engine.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
using platform::credentials::MemoryBackend;
using test_support::DataRouteAnswer;
using test_support::FixtureDataService;
using test_support::FixtureDataset;

class DataPickLocationTest : public CommandModuleTest {};

TEST_F(DataPickLocationTest, TheDialogsAnswerIsThePathNullOrTheText) {
  start();
  auto& dialogs = desktop.shell().scripted_dialogs();
  const struct {
    window::DialogAnswer answer;
    bool ok;
    json value;
  } cases[] = {
      {std::vector<fs::path>{"/srv/行情"}, true, "/srv/行情"},
      {std::vector<fs::path>{}, true, nullptr},
      {std::vector<fs::path>{"relative/folder"}, false, "请选择本地目录"},
      {std::unexpected(std::string("对话框无法显示")), false, "对话框无法显示"},
  };
  for (const auto& c : cases) {
    dialogs.push(c.answer);
    const InvokeOutcome answered = call("data_pick_location");
    EXPECT_EQ(answered.ok, c.ok) << answered.value.dump();
    EXPECT_EQ(answered.value, c.value);
  }
  const auto requests = dialogs.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  const auto* folder = std::get_if<window::FolderRequest>(&requests.front());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->title, "选择行情数据目录");
  EXPECT_FALSE(folder->start);
  EXPECT_FALSE(folder->multiple);
}

// The desktop with a data service on the fixture data service, signed in with
// a memory credential store, its tasks on the desktop's runtime.
class DataCommandsTest : public CommandModuleTest {
 protected:
  void SetUp() override {
    auto endpoint = runtime::account::service_endpoint(account.base_url(), std::nullopt);
    ASSERT_TRUE(endpoint) << endpoint.error();
    const runtime::account::AccountClient client("data-commands-root", *endpoint, &store);
    shared->items[client.credential_target()] = token;
    module_testing::Options options;
    options.account = client;
    start(options);
    runtime::DataSettings settings;
    settings.hosts = runtime::ObjectHosts{data_service.dataset_host(), data_service.object_suffix()};
    settings.transfer = runtime::account_http::TransferSettings{data_service.ca_file(), data_service.connect_to()};
    data = runtime::data_local::init(folder.root / "application", client, settings);
    data->attach_runtime(desktop.runtime().executor(), desktop.runtime().workers());
    desktop.shell().manage(data);
    data_service.set_free({FixtureDataset{"raw/market/calendar", {FixtureDataService::bytes("calendar", 30)}}});
  }

  // Waits for the sync job under way to end (a download from the fixture
  // service, which takes its time on a busy machine), then whether the
  // service is at rest.
  bool settled() {
    auto job = data->with_job([](const runtime::DataService::Job& current) { return current; });
    if (job) {
      auto ended = boost::asio::co_spawn(desktop.runtime().executor(), job->join(), boost::asio::use_future);
      if (ended.wait_for(60s) != std::future_status::ready) return false;
    }
    return !data->state().running && (!job || job->is_finished());
  }

  std::shared_ptr<MemoryBackend::Shared> shared = std::make_shared<MemoryBackend::Shared>();
  runtime::credential_store::CredentialStore store{[s = shared] { return std::make_unique<MemoryBackend>(s); }};
  test_support::FixtureAccountService account;
  FixtureDataService data_service{account};
  std::string token = account.sign_in("13800000003");
  std::shared_ptr<runtime::DataService> data;
};

TEST_F(DataCommandsTest, SyncAnswersWhetherAJobStartedAndReconcileAnswersNull) {
  data_service.queue("GET", "data/free/plan", DataRouteAnswer::held_until(1));
  const InvokeOutcome first = call("data_sync");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value, true);
  const InvokeOutcome second = call("data_sync");
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value, false);  // the first is still running
  data_service.open_gate(1);
  ASSERT_TRUE(settled());
  EXPECT_EQ(data->state().error, std::nullopt);
  EXPECT_TRUE(data->state().initial_ready);

  const InvokeOutcome reconciled = call("data_reconcile");
  ASSERT_TRUE(reconciled.ok) << reconciled.value.dump();
  EXPECT_EQ(reconciled.value, nullptr);
  EXPECT_TRUE(data->state().catalog);

  // A refused catalog is the answer's text and the status's error.
  data_service.queue("GET", "data/catalog", DataRouteAnswer::refuse(503, "unavailable"));
  const InvokeOutcome refused = call("data_reconcile");
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.is_string()) << refused.value.dump();
  EXPECT_EQ(data->state().error, refused.value.get<std::string>());
}

TEST_F(DataCommandsTest, TheLocationWaitsForTurnsAndTerminalsThenMovesTheStore) {
  ASSERT_TRUE(call("data_sync").value == true);
  ASSERT_TRUE(settled());
  ASSERT_EQ(data->state().error, std::nullopt);
  ASSERT_TRUE(data->state().location);
  const fs::path before = *data->state().location;
  ASSERT_TRUE(fs::exists(before / "index.json"));
  const fs::path target = folder.root / "新位置";
  fs::create_directories(target);

  // A conversation turn holds the profile.
  const core::Run run = running();
  EXPECT_EQ(call("data_location", {{"path", target.string()}}).value, "请等待当前对话和研究任务结束后更改行情位置");
  finish(run, core::RunStatus::succeeded);

  // A terminal that is still starting: a shell that prints nothing.
  const fs::path engine = test_support::real_engine_binary();
  if (fs::exists(engine)) {
    fs::create_directories(folder.root / "terminal");
    std::promise<core::TextResult<std::string>> promise;
    boost::asio::co_spawn(desktop.runtime().executor(),
                          runtime::terminals::start(rt, {"/bin/sleep", "60"}, folder.root / "terminal", 80, 24),
                          [&](std::exception_ptr, core::TextResult<std::string> id) { promise.set_value(std::move(id)); });
    auto id = promise.get_future().get();
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(call("data_location", {{"path", target.string()}}).value, "请关闭集成终端后更改行情位置");
    std::promise<core::TextResult<>> closed;
    boost::asio::co_spawn(desktop.runtime().executor(), runtime::terminals::close(rt->terminals(), *id),
                          [&](std::exception_ptr, core::TextResult<> done) { closed.set_value(std::move(done)); });
    ASSERT_TRUE(closed.get_future().get());
  }
  EXPECT_EQ(data->state().location, before);  // nothing moved yet

  const InvokeOutcome moved = call("data_location", {{"path", target.string()}}, 60s);
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value, nullptr);
  ASSERT_TRUE(data->state().location);
  EXPECT_EQ(fs::weakly_canonical(*data->state().location), fs::weakly_canonical(target));
  EXPECT_TRUE(fs::exists(target / "index.json"));
  EXPECT_FALSE(fs::exists(before / "index.json"));
  EXPECT_TRUE(data->state().initial_ready);
  // The guard went with the move: a lease is taken again.
  EXPECT_TRUE(profiles->lease());

  // A folder inside the data root is refused as the answer; the status the
  // title bar shows keeps no error for it and nothing moves.
  const fs::path inside = folder.root / "application" / "其他目录";
  fs::create_directories(inside);
  const InvokeOutcome refused = call("data_location", {{"path", inside.string()}}, 60s);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, std::string(core::storage_paths::kFoldersOverlapMessage));
  const InvokeOutcome status = call("data_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value.value("error", json("missing")), nullptr) << status.value.dump();
  EXPECT_EQ(status.value.value("phase", json()), "ready");
  EXPECT_EQ(fs::weakly_canonical(*data->state().location), fs::weakly_canonical(target));
  EXPECT_TRUE(profiles->lease());
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
