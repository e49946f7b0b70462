// The research road end to end, through the desktop's commands on the
// headless shell and its real start-up: a phone sign-in at the fixture
// account service, the free market data (the committed Parquet objects)
// downloaded from the fixture data service, the execution environment
// checked, a research project laid out as the studio's setup leaves one, and
// a message whose scripted model asks the real engine, through the tool
// host, for the data catalog of the daily bars and then opens the package's
// market overview, whose title the research service computes from those
// objects. The sign-in and the provider key live in the Secret Service of a
// private D-Bus session (tests/support/with-keyring); the research package's
// environment is the suite's prepared one (ResearchPackage.Prepare).

#include <boost/asio/awaitable.hpp>

#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>

#include "../../../../components/kestrova-runtime/tests/research/research_project_testing.hpp"
#include "../shell/scripted_model_testing.hpp"
#include "../shell/road_testing.hpp"
#include "../shell/shell_testing.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/runtime/gateway/provider_tools.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/research/research_environment.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "kestrova/test_support/market_objects.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/research_package.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"
#include "shell/commands.hpp"
#include "shell/startup_sequence.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
using test_support::FixtureAccountService;
using test_support::FixtureDataService;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;

constexpr std::string_view kPhone = "13800000023";
// Long and distinctive because the end of the test searches the files under the test's folder for
// this exact text; a short or common value could match unrelated content and fail the test.
constexpr std::string_view kProviderKey = "sk-research-road-3c9e51a07b2d48f6";
constexpr std::string_view kAnswer = "日线覆盖 2024 年上半年，市场概览已打开。";
constexpr std::string_view kOverview = "kestrova://artifact/study/market-overview/1";

// One streamed tool call of the model: `tool` (an engine tool name) with `arguments`.
UpstreamScript road_tool_call(const std::string& id, const std::string& tool, const json& arguments) {
  // The stream is three events: a chunk that carries the whole call, a chunk with an empty delta
  // whose finish reason is `tool_calls`, and the end marker. The arguments are dumped to text
  // first because the function's `arguments` member is itself a JSON string, so {"dataset": "x"}
  // travels as an escaped string, not as a nested object.
  return UpstreamScript::events({
      json{{"choices",
            {{{"index", 0},
              {"delta",
               {{"role", "assistant"},
                {"tool_calls",
                 {{{"index", 0}, {"id", id}, {"type", "function"},
                   {"function", {{"name", tool}, {"arguments", arguments.dump()}}}}}}}}}}}}
          .dump(),
      json{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}.dump(),
      "[DONE]",
  });
}

// What the committed daily bars hold, read with pyarrow from the files.
std::string road_expected_title(const fs::path& scratch) {
  // The expectation comes from a separate Python child that reads the fixture's own files, so it
  // does not rely on the research service whose title it checks. The child's output goes to a file
  // in `scratch`, which is read back once the child has ended.
  const fs::path out = scratch / "expected-title";
  platform::SpawnOptions command =
      runtime::research_environment::child_command(test_support::research_package::prepared().python);
  const std::string folder = test_support::market_objects::folder().string();
  // Both files' `date` columns join one list, so the first and last day span the two files and the
  // count is of rows, not of distinct days: 3 rows in one file and 2 in the other give 5 even if
  // they share a day. `end=''` leaves out the newline, as the title is compared whole.
  command.args = {"-c", "import pyarrow.parquet as pq\n"
                        "days = [d for n in ('bars_1d_equity-1', 'bars_1d_equity-2')\n"
                        "        for d in pq.read_table('" + folder + "/' + n + '.parquet').column('date').to_pylist()]\n"
                        "print(f'市场概览：{min(days)} 至 {max(days)}，共 {len(days)} 条日线', end='')"};
  command.stdout_file = out;
  auto spawned = platform::spawn_process(command);
  // A child that fails to start or exits with an error gives a sentence instead of a title. It
  // cannot pass the caller's check of the title's opening words, and that check prints it.
  if (!spawned || !spawned->process.wait()->success()) return "(the expectation could not be read)";
  return road_read(out);
}

// Extends the road fixture with what the agent needs for research: the real engine, the tool host,
// the package's interpreters and the data service. Its polling helpers return the last thing they
// saw when their time is up rather than failing, so that the test's own assertion can print it.
class ResearchRoad : public RoadTest {
 protected:
  // Variables, the tool host link and the free datasets are set before `open_desktop`, which comes
  // last so that the start-up finds them in place. Each skip returns from here at once, so a
  // skipped test opens no desktop.
  void SetUp() override {
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    namespace package = test_support::research_package;
    folder.variables["KESTROVA_SERVER_URL"] = account.base_url();
    folder.variables["KESTROVA_DATA_CA_FILE"] = data_service.ca_file().string();
    folder.variables["KESTROVA_DATA_CONNECT_TO"] = data_service.connect_to();
    folder.variables["KESTROVA_CODEX_BIN"] = test_support::real_engine_binary().string();
    folder.variables["KESTROVA_PYTHON_BIN"] = package::managed_python().string();
    folder.variables["KESTROVA_UV_BIN"] = package::managed_uv().string();
    folder.variables["KESTROVA_NODE_BIN"] = package::managed_node().string();
    // The tool host is built in a folder beside the desktop's: a build folder `/b/desktop` gives
    // `/b/tool-host/kestrova-tool-host`. The link puts it into the program folder under its plain
    // name.
    fs::create_symlink(fs::path(KESTROVA_DESKTOP_BUILD_DIR).parent_path() / "tool-host" / "kestrova-tool-host",
                       folder.program / "kestrova-tool-host");
    data_service.set_free(test_support::market_objects::free_datasets());
    ASSERT_NO_FATAL_FAILURE(open_desktop());
  }

  // Polls `data_status` until the first download has ended.
  json data_ready() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const InvokeOutcome status = call("data_status");
      // The defaults lean towards waiting: a status without `initial_ready` counts as not ready
      // and one without `running` as still running, so an incomplete answer leads to another poll.
      if (status.ok && status.value.value("initial_ready", false) && !status.value.value("running", true)) {
        return status.value;
      }
      if (std::chrono::steady_clock::now() >= deadline) return status.value;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits until the account's execution environment is no longer checking;
  // answers its state and message.
  std::pair<runtime::ExecutionEnvironmentState, std::string> environment_state() {
    auto lease = profiles()->lease();
    runtime::ProfileRuntime& rt = lease->runtime();
    const auto deadline = std::chrono::steady_clock::now() + 240s;  // a loaded machine's throw-away engine
    for (;;) {
      runtime::ExecutionEnvironmentState state;
      std::string message;
      {
        // State and message are copied under one lock so that they belong together, and the lock
        // is dropped before the sleep so that the check can write its result between two polls.
        std::lock_guard lock(rt.environment_mutex());
        state = rt.environment_record().status;
        message = rt.environment_record().message.value_or("");
      }
      if (state != runtime::ExecutionEnvironmentState::checking || std::chrono::steady_clock::now() >= deadline) {
        return {state, message};
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  core::Run stored_run(const std::string& id) {
    auto lease = profiles()->lease();
    return *lease->runtime().with_store([&](core::Store& store) { return core::load_run(store, id); });
  }
};

TEST_F(ResearchRoad, TheAgentReadsTheDataCatalogAndOpensTheMarketOverviewOfTheInstalledData) {
  ASSERT_NO_FATAL_FAILURE(sign_in(kPhone));
  ASSERT_NO_FATAL_FAILURE(configure_model(kProviderKey));
  ASSERT_TRUE(call("data_reconcile").ok);
  const json status = data_ready();
  ASSERT_EQ(status.value("initial_ready", false), true) << status.dump();
  ASSERT_TRUE(status["location"].is_string()) << status.dump();
  const fs::path market = status["location"].get<std::string>();
  const auto [environment, message] = environment_state();
  ASSERT_EQ(environment, runtime::ExecutionEnvironmentState::ready) << message;
  {
    auto lease = profiles()->lease();
    const auto project = runtime::research_testing::lay_out_project(lease->runtime());
    ASSERT_FALSE(project.commit.empty());
  }

  const std::string catalog_tool = runtime::provider_tools::namespaced_name("mcp__kestrova", "data_catalog");
  const std::string open_tool = runtime::provider_tools::namespaced_name("mcp__kestrova", "open_content");
  // Three replies make up the run: the catalog call, the call that opens the overview, and the
  // closing text. They are queued before the submit, because the engine begins asking the model
  // once the run starts.
  provider.push(road_tool_call("call_catalog", catalog_tool, {{"dataset", "raw/market/bars_1d_equity"}}));
  provider.push(road_tool_call("call_open", open_tool, {{"target", kOverview}}));
  provider.push(road_answer(std::string(kAnswer)));
  // A thread named by hand asks the provider for no title: every request is the engine's.
  const InvokeOutcome created = call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", "workspace-default"}});
  ASSERT_TRUE(created.ok) << created.value;
  ASSERT_TRUE(call("rename", {{"kind", "thread"}, {"id", created.value}, {"name", "日线概览"}}).ok);
  const json selection{{"config_id", model_id}, {"version", model_version}, {"effort", "low"}, {"fast", false}};
  const InvokeOutcome submitted = call(
      "submit", {{"request",
                  {{"client_request_id", "research-road-1"}, {"workspace_id", "workspace-default"},
                   {"thread_id", created.value}, {"topic_id", nullptr}, {"draft_id", nullptr},
                   {"prompt", "看看本地日线数据，并打开市场概览"}, {"retry_of", nullptr}, {"selection", selection},
                   {"goal", false}, {"attachments", json::array()}}}});
  ASSERT_TRUE(submitted.ok) << submitted.value;
  const std::string run_id = submitted.value.at("id");

  // While it runs: the research service, with its token only in its environment.
  std::optional<std::string> token, capability;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  core::Run run = stored_run(run_id);
  while (std::chrono::steady_clock::now() < deadline) {
    // Processes are sampled while the run lasts because a process's environment can be read from
    // `/proc` only as long as the process exists. The values stay in the optionals after the
    // process has gone, for the search at the end.
    for (const auto& [pid, command] : road_descendants()) {
      const std::string environ = road_read("/proc/" + std::to_string(pid) + "/environ");
      if (auto value = road_variable(environ, "MIRVRESEARCH_TOKEN")) token = value;
      if (auto value = road_variable(environ, "KESTROVA_TOOL_CAPABILITY")) capability = value;
    }
    run = stored_run(run_id);
    if (run.status != core::RunStatus::queued && run.status != core::RunStatus::running) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(run.status, core::RunStatus::succeeded) << run.error.value_or("");

  std::uint16_t port = 0;
  {
  // The block ends the lease before the desktop is closed; `port` is declared outside because it
  // is needed after that.
  auto lease = profiles()->lease();
  runtime::ProfileRuntime& rt = lease->runtime();
  auto calls = rt.with_store([&](core::Store& store) {
    return store.connection().query_all(
        "SELECT name, status, result FROM tool_calls WHERE run_id=?1 ORDER BY rowid",
        [](const core::Row& row) -> core::StoreResult<std::vector<std::string>> {
          return std::vector<std::string>{*row.text(0), *row.text(1), *row.text(2)};
        },
        run_id);
  });
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 2U);
  EXPECT_EQ((*calls)[0][0], "data_catalog");
  EXPECT_EQ((*calls)[0][1], "completed");
  const json catalog = json::parse((*calls)[0][2], nullptr, false).value("structuredContent", json());
  ASSERT_TRUE(catalog.is_object()) << (*calls)[0][2];
  ASSERT_EQ(catalog["datasets"].size(), 1U) << catalog.dump();
  const json& dataset = catalog["datasets"][0];
  EXPECT_EQ(dataset["dataset_id"], "raw/market/bars_1d_equity");
  // Two files, as the daily bars are committed in two parts, the same two that
  // `road_expected_title` reads. Each must lie directly in the market folder's `objects` and hash
  // to the sum the catalog states, which ties the answer to the downloaded bytes.
  ASSERT_EQ(dataset["files"].size(), 2U) << dataset.dump();
  for (const json& file : dataset["files"]) {
    const fs::path path = file["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), market / "objects");
    EXPECT_EQ(base::sha256_hex(road_read(path)), file["sha256"]);
  }
  const std::string title = road_expected_title(folder.root);
  EXPECT_TRUE(title.starts_with("市场概览：2024-01-02 至 2024-06-28，共 ")) << title;
  EXPECT_EQ((*calls)[1][0], "open_content");
  EXPECT_EQ((*calls)[1][1], "completed");
  const json opened = json::parse((*calls)[1][2], nullptr, false).value("structuredContent", json());
  EXPECT_EQ(opened.value("status", ""), "queued") << (*calls)[1][2];
  EXPECT_EQ(opened["target"].value("title", ""), title) << (*calls)[1][2];
  auto messages = rt.with_store([&](core::Store& store) {
    return store.connection().query_all(
        "SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' AND status='completed'",
        [](const core::Row& row) -> core::StoreResult<std::string> { return *row.text(0); }, run_id);
  });
  ASSERT_TRUE(messages);
  EXPECT_EQ(*messages, std::vector<std::string>{std::string(kAnswer)});

  // The engine's instructions carried the market-data paragraph to the model.
  const auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].body.find("需要本地行情时使用 data_catalog 查询已下载数据"), std::string::npos);

  // The research service served: its start line names its port.
  const std::string service_log =
      road_read(runtime::research_testing::research_paths(rt).logs / "service.log");
  std::smatch found;
  // The first loopback address with a port in the log is taken, with the digits after the colon as
  // the first group: a line ending in `:43125` gives port 43125.
  ASSERT_TRUE(std::regex_search(service_log, found, std::regex(R"(127\.0\.0\.1:(\d+))"))) << service_log;
  port = static_cast<std::uint16_t>(std::stoi(found[1]));
  // Asserted fatally because the search for secrets below dereferences `token`. `capability` may
  // stay empty and is then left out.
  ASSERT_TRUE(token) << "no research service was seen";
  }

  // After the exit: nothing left running or listening, no file with a secret.
  close_desktop();
  std::map<int, std::string> left;
  // Children may need a moment to end: 100 rounds with 50 ms of sleep allow about 5 seconds.
  // Descendants whose command names none of the three programs are dropped from the list, so they
  // do not count as left over.
  for (int i = 0; i < 100; ++i) {
    left = road_descendants();
    std::erase_if(left, [](const auto& entry) {
      return entry.second.find("codex") == std::string::npos &&
             entry.second.find("kestrova-tool-host") == std::string::npos &&
             entry.second.find("kestrova_research") == std::string::npos;
    });
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  // The failure text is evaluated only when the expectation fails, that is when the map has an
  // entry, so `begin()` is not dereferenced on an empty map.
  EXPECT_TRUE(left.empty()) << left.begin()->second;
  EXPECT_FALSE(road_listens(port)) << port;
  std::vector<std::string> secrets{*token, std::string(kProviderKey)};
  if (capability) secrets.push_back(*capability);
  for (const auto& secret : secrets) EXPECT_EQ(road_files_with(folder.root, secret), std::vector<fs::path>{}) << secret;
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
