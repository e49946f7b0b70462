// The launch with the scripted fake engine: what reaches the engine's command
// line, environment and files, the lock modes between running engines, and
// what is left once a launch fails or an engine is dropped.

#include <gtest/gtest.h>

#include "engine_setup_fixture.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/model_catalog.hpp"

namespace kestrova::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;

// Launches a scripted engine and reads back what it logged about its start: arguments, working
// directory and environment. A test may replace the scenario first, then launches, then waits for
// the engine's first answer, since the start is surely in the log only after that. Files below the
// root are compared directly. Lock behaviour is seen by launching again on the same root while an
// earlier handle is held, and again once it is dropped. The four arguments here stand before the
// overrides that a launch adds.
const std::vector<std::string> kBaseArgs = {"app-server", "--strict-config", "--listen", "stdio://"};

// The scenario belongs to the fixture and has to outlive the engines, which are locals of the test
// bodies and therefore go first.
class Launch : public testing::EngineSetupTest {
 protected:
  // Call this before a launch: launch_context takes the variables of whichever scenario is set at
  // that moment.
  void use_scenario(const json& scenario_json) {
    scenario = std::make_unique<test_support::FakeEngineScenario>(scenario_json);
  }

  EngineLaunch request() const { return EngineLaunch(test_support::fake_engine_path(), root()); }
  // The folder is named here but not created, which lets a test see whether a launch got as far as
  // making it.
  fs::path root() const { return temp_.path() / "agent"; }

  LaunchContext launch_context(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto variables = scenario->environment();
    variables.insert(variables.end(), extra.begin(), extra.end());
    return context(variables);
  }

  // This hides the base class's launch. Tests that need variables of their own must call
  // EngineSetupTest::launch by its full name.
  EngineResult<std::shared_ptr<CodexEngine>> launch(EngineLaunch launch_request) {
    return EngineSetupTest::launch(launch_context(), std::move(launch_request));
  }

  // Answers once the engine has read its first request, and with it has
  // logged how it was started.
  void wait_until_serving(CodexEngine& engine) {
    auto info = run(engine.initialize());
    ASSERT_TRUE(info) << info.error().display();
  }

  // The log entries of every start of the engine as an app-server, in order.
  std::vector<json> app_server_starts() const {
    std::vector<json> starts;
    // The log also holds starts with other arguments, such as "debug models --bundled", so the
    // first argument decides. It may be indexed only after the check for an empty list.
    for (const auto& entry : scenario->log()) {
      if (entry["event"] == "start" && !entry["argv"].empty() && entry["argv"][0] == "app-server") {
        starts.push_back(entry);
      }
    }
    return starts;
  }

  // Used with "debug" to tell whether the launch asked the engine for its bundled catalog.
  bool ran_with(const std::string& first_argument) const {
    for (const auto& entry : scenario->log()) {
      if (entry["event"] == "start" && !entry["argv"].empty() && entry["argv"][0] == first_argument) return true;
    }
    return false;
  }

  // Lists the folders that belong to single launches. The root must exist, as the iterator throws
  // otherwise, and the order of the result is unspecified.
  std::vector<fs::path> process_config_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("process-config-")) found.push_back(entry.path());
    }
    return found;
  }

  // Carries a catalog with an entry for its own slug. Tests of the bundled listing reset that
  // catalog first.
  static ModelSetup model_with_catalog() {
    return ModelSetup{"m1", "http://127.0.0.1:9/v1", "high", "sk-provider",
                      json{{"models", json::array({default_catalog_entry("m1")})}}, false, std::nullopt};
  }

  std::unique_ptr<test_support::FakeEngineScenario> scenario =
      std::make_unique<test_support::FakeEngineScenario>(json::object());
};

TEST_F(Launch, AnotherEngineVersionFailsBeforeAnythingIsWritten) {
  use_scenario({{"version", "codex-cli 0.155.1"}});
  auto engine = launch(request());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().display(), "配置错误：此适配器要求 codex-cli 0.164.0，请使用已验证的二进制");
  // The mismatch is found before the state directory is made, so a wrong binary leaves no trace on
  // disk.
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(app_server_starts().empty());
}

TEST_F(Launch, ABareRequestStartsAnEngineThatOwnsTheRootUntilDropped) {
  // Both variables stand for leftovers of the desktop's environment. Without a model or a tool
  // host nothing replaces them, so they must be gone from the engine's environment.
  auto context = launch_context({{"KESTROVA_PROVIDER_API_KEY", "desktop-key"}, {"KESTROVA_TOOL_ENDPOINT", "x"}});
  auto engine = EngineSetupTest::launch(context, request());
  ASSERT_TRUE(engine) << engine.error().display();
  auto info = run((*engine)->initialize());
  ASSERT_TRUE(info) << info.error().display();

  const auto starts = app_server_starts();
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> args = kBaseArgs;
  args.insert(args.end(), {"-c", "features.goals=false"});
  EXPECT_EQ(starts[0]["argv"], json(args));
  EXPECT_EQ(starts[0]["cwd"], root().string());
  const json& env = starts[0]["env"];
  EXPECT_EQ(env["CODEX_HOME"], (root() / "codex-home").string());
  EXPECT_EQ(env["CODEX_SQLITE_HOME"], (root() / "sqlite").string());
  EXPECT_FALSE(env.contains("KESTROVA_PROVIDER_API_KEY"));
  EXPECT_FALSE(env.contains("KESTROVA_TOOL_ENDPOINT"));
  // Without a model the file holds just the switches that keep memories off.
  EXPECT_EQ(read_file(root() / "codex-home" / "config.toml"),
            "[features]\nmemories = false\n\n"
            "[memories]\ndisable_on_external_context = false\ngenerate_memories = false\nuse_memories = false\n");
  // The version is in the file's name as well as in its content.
  EXPECT_EQ(read_file(root() / ".engine-0.164.0"), "codex-cli 0.164.0");

  // A second exclusive engine on the root is busy, and the first runs on.
  auto second = EngineSetupTest::launch(context, request());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "配置错误：状态目录正在执行独占维护，请稍后重试");
  // The process id is kept now because the handle is gone after the reset below.
  const pid_t pid = static_cast<pid_t>((*engine)->process_id());
  EXPECT_TRUE(testing::process_alive(pid));
  // One folder, that of the first engine: the refused launch left none behind.
  ASSERT_EQ(process_config_folders().size(), 1u);

  // Resets the shared pointer inside the result, not the result itself. With this last handle the
  // process, its configuration folder and the lock on the root all go.
  engine->reset();
  EXPECT_TRUE(testing::ends_within(pid, std::chrono::seconds(5)));
  EXPECT_TRUE(process_config_folders().empty());
  auto again = EngineSetupTest::launch(context, request());
  EXPECT_TRUE(again) << again.error().display();
}

TEST_F(Launch, ModelAndToolHostReachTheEngine) {
  auto launch_request = request();
  launch_request.model = model_with_catalog();
  launch_request.tool_host = ToolHostEntry{"/opt/kestrova/kestrova-tool-host", std::string(64, 'c'), 4242, true};
  // The desktop sets the same names to other values. The checks on the environment below show that
  // the launch's own values win.
  auto context = launch_context({{"CODEX_HOME", (temp_.path() / "desktop-codex").string()},
                                 {"CODEX_SQLITE_HOME", "/desktop/sqlite"},
                                 {"KESTROVA_PROVIDER_API_KEY", "desktop-key"},
                                 {"KESTROVA_TOOL_ENDPOINT", "127.0.0.1:1"},
                                 {"KESTROVA_TOOL_CAPABILITY", "desktop-capability"}});
  auto engine = EngineSetupTest::launch(context, launch_request);
  ASSERT_TRUE(engine) << engine.error().display();
  wait_until_serving(**engine);
  EXPECT_FALSE(ran_with("debug"));  // the given catalog is used as it is
  const EngineSettings& settings = (*engine)->settings();
  EXPECT_EQ(settings.model, "m1");
  EXPECT_EQ(settings.reasoning_effort, "high");
  ASSERT_TRUE(settings.tool_host && settings.model_catalog);
  EXPECT_EQ(settings.tool_host->port, 4242);
  EXPECT_EQ((*settings.model_catalog)["models"][0]["include_skills_usage_instructions"], true);

  const auto starts = app_server_starts();
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> args = kBaseArgs;
  // The tool host brings the first override. The second is there for a bare request too, and the
  // comparison fixes their order.
  args.insert(args.end(), {"-c", "features.default_mode_request_user_input=true", "-c", "features.goals=false"});
  EXPECT_EQ(starts[0]["argv"], json(args));
  const json& env = starts[0]["env"];
  EXPECT_EQ(env["KESTROVA_PROVIDER_API_KEY"], "sk-provider");
  EXPECT_EQ(env["KESTROVA_TOOL_ENDPOINT"], "127.0.0.1:4242");
  EXPECT_EQ(env["KESTROVA_TOOL_CAPABILITY"], std::string(64, 'c'));
  EXPECT_EQ(env["CODEX_HOME"], (root() / "codex-home").string());
  EXPECT_EQ(env["CODEX_SQLITE_HOME"], (root() / "sqlite").string());

  const std::string config = read_file(root() / "codex-home" / "config.toml");
  EXPECT_NE(config.find("model_catalog_json = \"" + (root() / "codex-home" / "models.json").string() + "\"\n"),
            std::string::npos)
      << config;
  EXPECT_NE(config.find("[mcp_servers.kestrova]\ncommand = \"/opt/kestrova/kestrova-tool-host\"\n"), std::string::npos);
  // The provider key reaches the engine through its environment and must not be written to the
  // configuration file.
  EXPECT_EQ(config.find("sk-provider"), std::string::npos);
  // The expected text comes from a fresh copy of the same catalog, put through the same
  // preparation as in the launch.
  json expected_catalog = *model_with_catalog().catalog;
  ASSERT_TRUE(prepare_model_catalog(expected_catalog));
  EXPECT_EQ(read_file(root() / "codex-home" / "models.json"), base::json::to_string(expected_catalog));
}

TEST_F(Launch, AToolHostAloneGetsNoServerEntry) {
  auto launch_request = request();
  launch_request.tool_host = ToolHostEntry{"/opt/kestrova-tool-host", std::string(64, 'c'), 4242, true};
  auto engine = launch(launch_request);
  ASSERT_TRUE(engine) << engine.error().display();
  wait_until_serving(**engine);
  // The server entry depends on a model being set. The endpoint variable and the user input
  // override below do not.
  EXPECT_EQ(read_file(root() / "codex-home" / "config.toml").find("mcp_servers"), std::string::npos);
  const auto starts = app_server_starts();
  ASSERT_EQ(starts.size(), 1u);
  // Index 4 is "-c", right after the four base arguments, so index 5 is the first override's
  // value.
  EXPECT_EQ(starts[0]["argv"][5], "features.default_mode_request_user_input=true");
  EXPECT_EQ(starts[0]["env"]["KESTROVA_TOOL_ENDPOINT"], "127.0.0.1:4242");
}

TEST_F(Launch, ConcurrentEnginesShareTheRootWithConfigurationsOfTheirOwn) {
  auto launch_request = request();
  launch_request.model = model_with_catalog();
  // Concurrent launches share the lock on the root, so the second succeeds while the first is
  // still held.
  launch_request.concurrent = true;
  auto first = launch(launch_request);
  ASSERT_TRUE(first) << first.error().display();
  auto second = launch(launch_request);
  ASSERT_TRUE(second) << second.error().display();
  wait_until_serving(**first);
  wait_until_serving(**second);

  const auto folders = process_config_folders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_NE(folders[0], folders[1]);
  const auto starts = app_server_starts();
  ASSERT_EQ(starts.size(), 2u);
  // The log need not match the order of the folders, so the catalog path of a start is looked up
  // among both.
  for (const json& start : starts) {
    const auto args = start["argv"].get<std::vector<std::string>>();
    auto catalog_override = std::find_if(args.begin(), args.end(),
                                         [](const std::string& arg) { return arg.starts_with("model_catalog_json="); });
    ASSERT_NE(catalog_override, args.end());
    // Stepping back one place is sound because the base arguments come first, so an override
    // cannot be at the beginning.
    ASSERT_EQ(*(catalog_override - 1), "-c");
    // "model_catalog_json=" has 19 characters. What follows is a quoted string, which the JSON
    // parser unquotes.
    const fs::path catalog_file = json::parse(catalog_override->substr(19)).get<std::string>();
    EXPECT_EQ(catalog_file.filename(), "models.json");
    EXPECT_TRUE(std::find(folders.begin(), folders.end(), catalog_file.parent_path()) != folders.end());
    EXPECT_TRUE(fs::is_regular_file(catalog_file));
    EXPECT_TRUE(std::find(args.begin(), args.end(), "model=\"m1\"") != args.end());
    EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"-c", "features.goals=false"}));
  }
  EXPECT_NE(starts[0]["argv"], starts[1]["argv"]);
  // The shared files stay free of either engine's settings: the common config.toml is empty, and
  // the model and catalog travel as command line overrides.
  EXPECT_EQ(read_file(root() / "codex-home" / "config.toml"), "");
  EXPECT_FALSE(fs::exists(root() / "codex-home" / "models.json"));

  // The lock also works in the other direction: an exclusive launch is refused while concurrent
  // engines hold the root.
  auto exclusive = launch(request());
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error().display(), "配置错误：状态目录正在执行独占维护，请稍后重试");
}

TEST_F(Launch, APinnedCatalogEntryIsPreparedAndWritten) {
  // The scripted listing offers a bare entry for m1. Preparation adds the two include flags, and
  // the keys come out sorted, which is why context_window precedes slug in the expected text.
  use_scenario({{"commands",
                 {{"debug models --bundled", {{"stdout", R"({"models":[{"slug":"m1","context_window":1000}]})"}}}}}});
  auto launch_request = request();
  launch_request.model = model_with_catalog();
  launch_request.model->catalog.reset();
  auto engine = launch(launch_request);
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_EQ(read_file(root() / "codex-home" / "models.json"),
            R"({"models":[{"context_window":1000,"include_apps_usage_instructions":true,)"
            R"("include_skills_usage_instructions":true,"slug":"m1"}]})");
}

TEST_F(Launch, ARelativeUvFailsAfterTheStateDirectoryAndBeforeTheCatalog) {
  auto launch_request = request();
  launch_request.model = model_with_catalog();
  // Without a catalog the launch would have to run "debug" to get one. That makes the later check
  // for such a run meaningful.
  launch_request.model->catalog.reset();
  ManagedResearchEnvironment environment;
  environment.execution_directory = temp_.path();
  environment.temporary_directory = temp_.path() / "tmp";
  environment.python = "/usr/bin/python3";
  // This relative path is what the launch refuses.
  environment.uv = "uv";
  environment.research_environment_root = temp_.path() / "envs";
  launch_request.research_environment = environment;
  auto engine = launch(launch_request);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().display(), "配置错误：托管运行工具缺失，请修复客户端运行环境");
  // The ownership marker shows that the state directory was already prepared when the launch
  // failed.
  EXPECT_TRUE(fs::exists(root() / ".kestrova-owned"));
  EXPECT_FALSE(ran_with("debug"));
  EXPECT_TRUE(process_config_folders().empty());
  EXPECT_FALSE(fs::exists(root() / "codex-home" / "config.toml"));
  EXPECT_TRUE(launch(request()));  // the failed launch let go of the lock
}

TEST_F(Launch, AManagedEnvironmentIsCanonicalAndReachesTheEngineProcess) {
  // The test writes a script for uv but no file for python, whose path is passed on as it stands.
  const fs::path uv = testing::write_script(temp_.path() / "runtime" / "uv" / "uv", "exit 0");
  fs::create_directories(temp_.path() / "work");
  fs::create_directory_symlink(temp_.path() / "work", temp_.path() / "work-link");
  ManagedResearchEnvironment environment;
  environment.execution_directory = temp_.path() / "work-link";
  // Neither part of this path exists yet. The launch has to create both, as it does the folder for
  // the environments.
  environment.temporary_directory = temp_.path() / "made" / "tmp";
  environment.python = temp_.path() / "runtime" / "python" / "bin" / "python3";
  environment.uv = uv;
  environment.research_environment_root = temp_.path() / "envs";
  auto launch_request = request();
  launch_request.research_environment = environment;
  auto engine = EngineSetupTest::launch(launch_context({{"PYTHONPATH", "/elsewhere"}, {"PATH", "/usr/bin:/bin"}}),
                                        launch_request);
  ASSERT_TRUE(engine) << engine.error().display();
  wait_until_serving(**engine);
  const auto& managed = (*engine)->settings().research_environment;
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->execution_directory, temp_.path() / "work");  // made canonical for the engine client
  EXPECT_TRUE(fs::is_directory(temp_.path() / "made" / "tmp"));
  EXPECT_TRUE(fs::is_directory(temp_.path() / "envs"));
  const auto starts = app_server_starts();
  ASSERT_EQ(starts.size(), 1u);
  const json& env = starts[0]["env"];
  EXPECT_FALSE(env.contains("PYTHONPATH"));
  EXPECT_EQ(env["TMPDIR"], (temp_.path() / "made" / "tmp").string());
  EXPECT_EQ(env["UV_PYTHON"], environment.python.string());
  // The managed folders come before the desktop's PATH, python ahead of uv, so their programs are
  // found first.
  EXPECT_EQ(env["PATH"], (temp_.path() / "runtime" / "python" / "bin").string() + ":" +
                             (temp_.path() / "runtime" / "uv").string() + ":/usr/bin:/bin");
  const std::string config = read_file(root() / "codex-home" / "config.toml");
  EXPECT_NE(config.find("sandbox_mode = \"danger-full-access\"\n"), std::string::npos) << config;
}

// What the engine started ends with it: its keeper ends the tree when the
// engine has died, before the handle is dropped.
TEST_F(Launch, AnEngineThatDiesAtOnceLeavesNothingBehind) {
  const fs::path pid_file = temp_.path() / "orphan.pid";
  // The shell writes its own process id and then becomes the sleep through exec, which keeps that
  // id. The file therefore names the process to look for. The engine itself exits right after
  // starting it.
  use_scenario({{"on_start",
                 {{{"spawn", {"/bin/sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"}}},
                  {{"exit", 3}}}}});
  auto engine = launch(request());
  // The launch succeeds although the engine dies at once, for it does not wait until the engine
  // answers a request.
  ASSERT_TRUE(engine) << engine.error().display();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(pid_file).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a busy machine the keeper may end the child before it wrote its pid:
  // then nothing of it is left to look for.
  const std::string written = read_file(pid_file);
  // stoi throws on empty text, so the check also guards the conversion. The newline that echo adds
  // ends the number.
  if (!written.empty()) {
    // The sleep would last 60 seconds, so an end within 5 means that it was ended and did not run
    // out.
    EXPECT_TRUE(testing::ends_within(static_cast<pid_t>(std::stoi(written)), std::chrono::seconds(5)));
  }
  engine->reset();
  EXPECT_TRUE(process_config_folders().empty());
}

}  // namespace
}  // namespace kestrova::codex
