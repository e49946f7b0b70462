// The road of one message with market data, through the desktop's commands on
// the headless shell and its real start-up: a phone sign-in at the fixture
// account service, a message that waits for market data, the reconcile that
// downloads the free data from the fixture data service over HTTPS, the same
// message then answered by a scripted model provider through the real engine,
// a restart on the same data root that downloads nothing, a move of the
// market-data store, and the sign-out. The sign-in and the provider key live
// in the Secret Service of a private D-Bus session (tests/support/with-keyring).

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/models/model_records.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"
#include "shell/commands.hpp"
#include "shell/startup_sequence.hpp"
#include "scripted_model_testing.hpp"
#include "road_testing.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
using test_support::DataRouteAnswer;
using test_support::FixtureAccountService;
using test_support::FixtureDataService;
using test_support::FixtureDataset;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;

constexpr std::string_view kRoadPhone = "13800000017";
constexpr std::string_view kRoadProviderKey = "sk-road-keyring-5b81e0c3a94d27f6";
constexpr std::string_view kRoadPrompt = "用日线数据回测双均线策略";
constexpr std::string_view kRoadDownloadsPath = "data/free/downloads";

// The market-data phases in the order one download passes them.
constexpr std::array<std::string_view, 5> kRoadPhaseOrder{"checking", "downloading", "verifying", "activating",
                                                          "ready"};

bool road_phases_in_order(const std::vector<std::string>& seen) {
  auto next = kRoadPhaseOrder.begin();
  for (const std::string& phase : seen) {
    next = std::find(next, kRoadPhaseOrder.end(), phase);
    if (next == kRoadPhaseOrder.end()) return false;
  }
  return true;
}

std::size_t road_parquet_files(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().extension() == ".parquet") ++count;
  }
  return count;
}

class MarketRoadKeyring : public RoadTest {
 protected:
  void SetUp() override {
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    folder.variables["KESTROVA_SERVER_URL"] = account.base_url();
    folder.variables["KESTROVA_DATA_CA_FILE"] = data_service.ca_file().string();
    folder.variables["KESTROVA_DATA_CONNECT_TO"] = data_service.connect_to();
    folder.variables["KESTROVA_CODEX_BIN"] = test_support::real_engine_binary().string();
    // The program folder holds the built tool host, as an installation does.
    fs::create_symlink(fs::path(KESTROVA_DESKTOP_BUILD_DIR).parent_path() / "tool-host" / "kestrova-tool-host",
                       folder.program / "kestrova-tool-host");
    data_service.set_free({
        FixtureDataset{"raw/market/calendar", {FixtureDataService::bytes("road-calendar", 4096)}},
        FixtureDataset{"raw/market/bars_1d_equity",
                       {FixtureDataService::bytes("road-bars-1", 65536),
                        FixtureDataService::bytes("road-bars-2", 65536)}},
    });
    ASSERT_NO_FATAL_FAILURE(open_desktop());
  }

  void TearDown() override {
    // A download still held must not keep the exit waiting.
    data_service.open_gate(1);
    RoadTest::TearDown();
  }

  // A new conversation with the prompt, under `request_id`.
  InvokeOutcome submit(const std::string& request_id) {
    const json selection{{"config_id", model_id}, {"version", model_version}, {"effort", "low"}, {"fast", false}};
    return call("submit", {{"request",
                            {{"client_request_id", request_id},
                             {"workspace_id", "workspace-default"},
                             {"thread_id", nullptr},
                             {"topic_id", nullptr},
                             {"draft_id", nullptr},
                             {"prompt", kRoadPrompt},
                             {"retry_of", nullptr},
                             {"selection", selection},
                             {"goal", false},
                             {"attachments", json::array()}}}});
  }

  core::Run stored_run(const std::string& id) {
    auto lease = profiles()->lease();
    return *lease->runtime().with_store([&](core::Store& store) { return core::load_run(store, id); });
  }

  // A submission that was accepted and whose turn ended with `answer` as the
  // stored reply.
  void expect_answered(const InvokeOutcome& submitted, const std::string& answer) {
    ASSERT_TRUE(submitted.ok) << submitted.value;
    const std::string run_id = submitted.value.at("id");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    core::Run run = stored_run(run_id);
    while ((run.status == core::RunStatus::queued || run.status == core::RunStatus::running) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      run = stored_run(run_id);
    }
    ASSERT_EQ(run.status, core::RunStatus::succeeded) << run.error.value_or("");
    auto lease = profiles()->lease();
    auto messages = lease->runtime().with_store([&](core::Store& store) {
      return store.connection().query_all(
          "SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' AND status='completed'",
          [](const core::Row& row) -> core::StoreResult<std::string> { return *row.text(0); }, run_id);
    });
    ASSERT_TRUE(messages);
    EXPECT_EQ(*messages, std::vector<std::string>{answer});
    // The turn's task ends soon after its run (the engine is let go of).
    EXPECT_TRUE(turns_ended(lease->runtime()));
  }

  // Waits (for at most 30 s) until no turn task of the runtime runs.
  static bool turns_ended(runtime::ProfileRuntime& rt) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const bool running = rt.execution_gate().lock().any_running();
      if (!running || std::chrono::steady_clock::now() >= deadline) return !running;
      std::this_thread::sleep_for(20ms);
    }
  }

  json data_status() {
    const InvokeOutcome status = call("data_status");
    EXPECT_TRUE(status.ok && status.value.is_object()) << status.value;
    return status.value.is_object() ? status.value : json::object();
  }

  // Polls `data_status` (every 20 ms, for at most `limit`) until `done`
  // holds, noting each new phase in `phases`; answers the last status read.
  template <class F>
  json poll_status(F done, std::vector<std::string>& phases, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      json status = data_status();
      const std::string phase = status.value("phase", "");
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
      if (done(status) || std::chrono::steady_clock::now() >= deadline) return status;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::size_t route_requests(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : account.requests()) count += request.path == path ? 1 : 0;
    return count;
  }

};

TEST_F(MarketRoadKeyring, AMessageWaitsForMarketDataThenIsAnsweredAndSurvivesARestartAndAMove) {
  ASSERT_NO_FATAL_FAILURE(sign_in(kRoadPhone));
  ASSERT_NO_FATAL_FAILURE(configure_model(kRoadProviderKey));

  // Signed in, nothing downloaded yet: the message waits for market data,
  // and its request id is given up (the draft sends under a new one).
  const InvokeOutcome waiting = submit("road-request-1");
  EXPECT_FALSE(waiting.ok);
  EXPECT_EQ(waiting.value, (json{{"kind", "rejected"}, {"message", std::string(runtime::kDataNotReady)}}));
  EXPECT_EQ(route_requests(kRoadDownloadsPath), 0u);

  // The reconcile starts the first download; its object list is held so that
  // the download phase can be seen.
  data_service.queue("POST", std::string(kRoadDownloadsPath), DataRouteAnswer::held_until(1));
  const InvokeOutcome reconciled = call("data_reconcile");
  ASSERT_TRUE(reconciled.ok) << reconciled.value;
  EXPECT_EQ(reconciled.value, nullptr);
  std::vector<std::string> phases;
  json status = poll_status([&](const json&) { return route_requests(kRoadDownloadsPath) > 0; }, phases);
  ASSERT_EQ(route_requests(kRoadDownloadsPath), 1u) << status.dump();
  status = data_status();
  EXPECT_EQ(status["phase"], "downloading") << status.dump();
  EXPECT_EQ(status["running"], true);
  data_service.open_gate(1);
  status = poll_status([](const json& s) { return s.value("phase", "") == "ready" && !s.value("running", true); },
                       phases);
  ASSERT_EQ(status["phase"], "ready") << status.dump();
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["error"], nullptr) << status.dump();
  EXPECT_EQ(status["initial_ready"], true);
  EXPECT_TRUE(road_phases_in_order(phases)) << json(phases).dump();
  EXPECT_NE(std::find(phases.begin(), phases.end(), "downloading"), phases.end()) << json(phases).dump();
  const std::size_t objects_fetched = data_service.object_requests().size();
  EXPECT_EQ(objects_fetched, 3u);
  ASSERT_TRUE(status["location"].is_string()) << status.dump();
  const fs::path first_location = status["location"].get<std::string>();
  EXPECT_EQ(road_parquet_files(first_location / "objects"), 3u);

  // The given-up id stays refused; the same message under a new id is
  // answered through the engine.
  EXPECT_EQ(submit("road-request-1").value,
            (json{{"kind", "rejected"}, {"message", "此请求已放弃，未执行；请使用新的发送请求"}}));
  provider.push(road_answer("双均线策略近三年年化收益约 8%。"));
  ASSERT_NO_FATAL_FAILURE(expect_answered(submit("road-request-2"), "双均线策略近三年年化收益约 8%。"));

  // A restart on the same data root: the stored sign-in opens the account,
  // the reconcile at start finds the data installed, and a message is
  // admitted without any download.
  const std::size_t downloads_before = route_requests(kRoadDownloadsPath) + route_requests("data/downloads");
  const std::size_t catalogs_before = route_requests("data/catalog");
  ASSERT_NO_FATAL_FAILURE(open_desktop());
  EXPECT_NE(profiles()->scope(), "guest");
  {
    auto lease = profiles()->lease();
    ASSERT_TRUE(lease) << lease.error();
    keep_engines_local(lease->runtime());
  }
  std::vector<std::string> restarted;
  status = poll_status(
      [&](const json& s) { return route_requests("data/catalog") > catalogs_before && !s.value("running", true); },
      restarted);
  EXPECT_GT(route_requests("data/catalog"), catalogs_before) << "the reconcile at start looked at the catalog";
  EXPECT_EQ(status["initial_ready"], true) << status.dump();
  EXPECT_EQ(status["error"], nullptr) << status.dump();
  provider.push(road_answer("重启后仍可直接回答。"));
  ASSERT_NO_FATAL_FAILURE(expect_answered(submit("road-request-3"), "重启后仍可直接回答。"));
  EXPECT_EQ(route_requests(kRoadDownloadsPath) + route_requests("data/downloads"), downloads_before);
  EXPECT_EQ(data_service.object_requests().size(), objects_fetched);
  EXPECT_EQ(data_status()["running"], false);

  // The store moved to a folder chosen in the dialog: the old folder keeps
  // no objects, and messages are still admitted.
  const fs::path target = folder.root / "行情新位置";
  fs::create_directories(target);
  desktop->shell().scripted_dialogs().push(std::vector<fs::path>{target});
  const InvokeOutcome picked = call("data_pick_location");
  ASSERT_TRUE(picked.ok) << picked.value;
  EXPECT_EQ(picked.value, target.string());
  const InvokeOutcome moved = call("data_location", {{"path", picked.value}}, 60s);
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(moved.value, nullptr);
  status = data_status();
  ASSERT_TRUE(status["location"].is_string()) << status.dump();
  EXPECT_EQ(fs::weakly_canonical(status["location"].get<std::string>()), fs::weakly_canonical(target));
  EXPECT_EQ(status["initial_ready"], true);
  EXPECT_EQ(road_parquet_files(target), 3u);
  EXPECT_EQ(road_parquet_files(first_location), 0u);
  EXPECT_FALSE(fs::exists(first_location / "index.json"));
  provider.push(road_answer("迁移后仍可回答。"));
  ASSERT_NO_FATAL_FAILURE(expect_answered(submit("road-request-4"), "迁移后仍可回答。"));
  EXPECT_EQ(data_service.object_requests().size(), objects_fetched);

  // Signed out: the guest's message asks for the sign-in.
  const InvokeOutcome logout = call("account_logout", {{"allSessions", false}});
  ASSERT_TRUE(logout.ok) << logout.value;
  EXPECT_EQ(profiles()->scope(), "guest");
  const InvokeOutcome guest = submit("road-request-5");
  EXPECT_FALSE(guest.ok);
  EXPECT_EQ(guest.value, "请先登录 Kestrova。");
  const auto events = desktop->shell().events();
  EXPECT_TRUE(
      std::any_of(events.begin(), events.end(), [](const auto& event) { return event.name == "login-required"; }));
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
