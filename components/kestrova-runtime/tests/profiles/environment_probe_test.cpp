// The execution-environment probe, started through environment::check, with
// scripts standing in for the managed Python and uv: under the fake engine,
// whose "command/exec" answers are scripted, and under the real engine, which
// runs the scripts; last the real engine with the managed tools themselves.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/managed_versions.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/test_support/fake_engine.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/research_package.hpp"
#include "runtime_testing.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runtime_testing;
using State = ExecutionEnvironmentState;

// Follows a check of the execution environment from environment::check to the stored status. The
// fixture writes small scripts as Python and uv, opens an account runtime whose probe is the real
// one, and waits for the check to end. The probe asks the configured Python for its version, then
// starts the engine in a folder of its own and has it run the tools. What happened is read from
// the fake engine's log or from the lines the scripts append to runs.log. The texts here are the
// failure messages the tests compare with.
const std::string kPythonText = "配置错误：研究 Python 无法在执行环境中启动";
const std::string kUvText = "配置错误：托管 uv 版本不匹配，请修复客户端运行环境";
const std::string kToolsMissing = "配置错误：托管运行工具缺失，请修复客户端运行环境";
const std::string kPython(codex::managed_versions::kPython);
const std::string kUv(codex::managed_versions::kUv);
const std::string kPythonVersionText = "研究环境要求 " + kPython + "，请重新运行启动脚本";

class EnvironmentProbeTest : public ::testing::Test {
 protected:
  // An executable script that appends "<name> <working folder>" to runs.log
  // and prints `output`.
  fs::path script(const std::string& name, const std::string& output, int exit_code = 0) {
    const fs::path path = dir.path() / "bin" / name;
    fs::create_directories(path.parent_path());
    // Writing a name again replaces the script under the same path. `output` stands between single
    // quotes in the shell line, so it must not contain one.
    profiles_testing::write_file(path, "#!/bin/sh\necho \"" + name + " $PWD\" >> '" + runs_log().string() +
                                           "'\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(exit_code) +
                                           "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  fs::path runs_log() const { return dir.path() / "runs.log"; }

  // One line for each run, oldest first; without a log file the list is empty, which means no
  // script has run.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream in(runs_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // An account runtime with a managed Python answering its required version and a
  // managed uv (by default), probing through environment::start_probe.
  void open(fs::path engine, const std::vector<std::pair<std::string, std::string>>& environment,
            const std::function<void(ProfileConfig&)>& adjust = {}) {
    ProfileConfig config = account_config(dir.path());
    config.engine_program = std::move(engine);
    config.managed_python = script("python", kPython);
    config.managed_tool_path = script("uv", "uv " + kUv + " (fixture 2025-01-01)");
    // Comes after the defaults, so a case can replace or drop a tool, and before the runtime is
    // opened with the result.
    if (adjust) adjust(config);
    RuntimeFunctions functions = doubles.table(loop);
    // The table is made of test doubles except for this entry, which makes a check run the real
    // probe.
    functions.environment_probe = environment::start_probe;
    auto opened = ProfileRuntime::open(config, provider_list(), std::move(functions));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    // The context keeps a plain pointer to `workers`, so the pool must outlive whatever uses the
    // context.
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop.executor(), &workers});
    for (const auto& [name, value] : environment) context->environment.set(name, value);
    runtime->set_launch_context(context);
  }

  // A forced check, waited for until its task has ended.
  ExecutionEnvironmentStatus check() {
    auto started = environment::check(*runtime, true);
    EXPECT_TRUE(started) << started.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Only tries the lock, and drops it again before sleeping, so this loop does not keep the
      // gate from the check it waits for. The check is over once the gate can be had and nothing
      // is running.
      auto gate = runtime->execution_gate().try_lock();
      if (gate && !gate->any_running()) break;
      gate.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Also reached when the 60 seconds run out: a check that hangs then shows as a wrong status,
    // not as a test that never ends.
    return environment::status(*runtime);
  }

  fs::path checks_root() const { return dir.path() / "profile" / "checks"; }

  // The folders under "checks" (their records and lease files aside).
  std::vector<fs::path> check_folders() const {
    std::vector<fs::path> folders;
    // With the error code, a "checks" folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(checks_root(), error)) {
      if (entry.is_directory()) folders.push_back(entry.path());
    }
    return folders;
  }

  profiles_testing::TempDir dir;
  Loop loop;
  base::WorkerPool workers{2};
  Doubles doubles;
  // Declared last and so destroyed first, while the loop, the pool, the doubles and the folder it
  // uses are still there.
  std::shared_ptr<ProfileRuntime> runtime;
};

// The "command/exec" parameters the fake engine received, in order.
std::vector<json> exec_requests(const test_support::FakeEngineScenario& scenario) {
  std::vector<json> requests;
  for (const std::string& line : scenario.received_lines()) {
    // Parsing without exceptions: a line that is not JSON gives a discarded value, which is no
    // object and is passed over.
    json message = json::parse(line, nullptr, false);
    if (message.is_object() && message.value("method", "") == "command/exec") requests.push_back(message["params"]);
  }
  return requests;
}

std::size_t app_server_starts(const test_support::FakeEngineScenario& scenario) {
  std::size_t starts = 0;
  for (const json& entry : scenario.log()) {
    // The engine program can be started for other purposes too; only starts whose entry mentions
    // "app-server" count.
    if (entry["event"] == "start" && entry.dump().find("app-server") != std::string::npos) ++starts;
  }
  return starts;
}

bool input_ended(const test_support::FakeEngineScenario& scenario) {
  for (const json& entry : scenario.log()) {
    if (entry["event"] == "eof") return true;
  }
  return false;
}

// Good for one request, so two of these in a row answer the Python request and then the uv
// request.
json exec_rule(const json& reply) {
  return {{"method", "command/exec"}, {"times", 1}, {"steps", {{{"reply", reply}}}}};
}

// One outcome: how the tools answer, how the configuration differs, and what must follow. `probes`
// counts the requests that reach the engine, so it is 1 when the check stops after Python and 0
// when it stops before the engine.
struct FakeCase {
  std::string name;
  json python_reply;
  std::optional<json> uv_reply;  // nullopt: the engine is asked once only
  std::function<void(ProfileConfig&)> adjust;
  std::optional<std::string> message;  // nullopt: ready
  std::size_t probes;
  bool engine_started;
};

TEST_F(EnvironmentProbeTest, OutcomesWithTheFakeEngine) {
  const json ok = {{"exitCode", 0}, {"stdout", kPython + "\n"}};
  // The uv version must be the whole second word: a platform in brackets may follow it, but one
  // more digit, or the number without "uv" before it, fails. For Python the exit code must be the
  // integer 0; 0.0 is refused. After a failed Python the uv request is not sent, even where an
  // answer for it is ready.
  const std::vector<FakeCase> cases = {
      {"ready", ok, json{{"exitCode", 0}, {"stdout", "uv " + kUv + " (x86_64-unknown-linux-gnu)\n"}}, {}, std::nullopt, 2,
       true},
      {"uv other version", ok, json{{"exitCode", 0}, {"stdout", "uv " + kUv + "0\n"}}, {}, kUvText, 2, true},
      {"uv one word", ok, json{{"exitCode", 0}, {"stdout", kUv}}, {}, kUvText, 2, true},
      {"python exit 0.0", json{{"exitCode", 0.0}}, std::nullopt, {}, kPythonText, 1, true},
      {"python exit 1", json{{"exitCode", 1}}, json{{"exitCode", 0}, {"stdout", "uv " + kUv}}, {}, kPythonText, 1,
       true},
      {"no uv", ok, std::nullopt, [](ProfileConfig& c) { c.managed_tool_path.reset(); }, std::nullopt, 1, true},
      // Not sent: the bare text, not an I/O failure of the engine's.
      {"uv path not UTF-8", ok, std::nullopt,
       [this](ProfileConfig& c) { c.managed_tool_path = script("uv-\xff", "uv " + kUv); },
       "path contains invalid UTF-8 characters", 1, true},
      {"missing uv", ok, std::nullopt,
       [this](ProfileConfig& c) { c.managed_tool_path = dir.path() / "bin" / "missing-uv"; }, kToolsMissing, 0,
       false},
  };
  for (const FakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    json rules = json::array({exec_rule(c.python_reply)});
    if (c.uv_reply) rules.push_back(exec_rule(*c.uv_reply));
    test_support::FakeEngineScenario scenario(json{{"rules", rules}});
    // Lets go of the previous case's runtime before the same profile folder is opened again.
    runtime.reset();
    open(test_support::fake_engine_path(), scenario.environment(), c.adjust);
    const ExecutionEnvironmentStatus status = check();
    EXPECT_EQ(status.status, c.message ? State::failed : State::ready);
    EXPECT_EQ(status.message, c.message);

    const std::vector<json> probes = exec_requests(scenario);
    // ASSERT, since the entries are indexed below.
    ASSERT_EQ(probes.size(), c.probes);
    EXPECT_EQ(app_server_starts(scenario), c.engine_started ? 1u : 0u);
    // Shut down whenever it was started: its input was closed.
    EXPECT_EQ(input_ended(scenario), c.engine_started);
    if (!probes.empty()) {
      const fs::path workspace = probes[0]["cwd"].get<std::string>();
      EXPECT_EQ(workspace.filename(), "workspace");
      // The working folder is checks/<folder>/workspace, so two steps up is "checks". Both sides
      // are resolved paths, which matters where the temporary folder lies behind a symbolic link.
      EXPECT_EQ(workspace.parent_path().parent_path(), fs::canonical(checks_root()));
      EXPECT_EQ(probes[0]["command"], (json{runtime->config().managed_python->string(), "--version"}));
      // The double braces make an object with one member, while the two plain strings on the line
      // above make an array. The outer parentheses keep the commas from splitting the macro's
      // arguments.
      EXPECT_EQ(probes[0]["sandboxPolicy"], (json{{"type", "dangerFullAccess"}}));
      if (probes.size() == 2) {
        // uv is sent under its resolved path, Python under the path as configured.
        EXPECT_EQ(probes[1]["command"][0], fs::canonical(dir.path() / "bin" / "uv").string());
      }
    }
    // The folder is gone as soon as the check ends, while the runtime is still open, and after
    // failures as well.
    EXPECT_TRUE(check_folders().empty());
  }
}

TEST_F(EnvironmentProbeTest, EachCheckHasANewFolderThatGoesWhenItEnds) {
  // The same answer serves both tools. Python passes with uv's text, so from the engine only its
  // exit code counts; its version was compared earlier, outside the engine.
  const json ok = {{"exitCode", 0}, {"stdout", "uv " + kUv}};
  // No "times" here: the rule has to answer four requests, two for each check.
  const json rules = json::array({{{"method", "command/exec"}, {"steps", {{{"reply", ok}}}}}});
  test_support::FakeEngineScenario scenario(json{{"rules", rules}});
  open(test_support::fake_engine_path(), scenario.environment());
  // What a removal cut short leaves once the runtime is open (a check folder
  // of a killed desktop, written into by its engine while the sweep of the
  // opening removed it): a folder without its record. The next check clears
  // it before it takes its own.
  auto left = core::storage_paths::allocate_short_directory(checks_root(), "left-by-a-kill");
  ASSERT_TRUE(left) << left.error();
  profiles_testing::put_file(*left / "workspace" / "left.txt", "left");
  EXPECT_EQ(check().status, State::ready);
  EXPECT_FALSE(fs::exists(*left));
  EXPECT_EQ(check().status, State::ready);
  std::set<fs::path> folders;
  for (const json& probe : exec_requests(scenario)) folders.insert(fs::path(probe["cwd"].get<std::string>()).parent_path());
  // Both requests of a check share a folder, so four requests shrink to two entries in the set. A
  // reused folder would leave one.
  EXPECT_EQ(folders.size(), 2u);
  for (const fs::path& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(check_folders().empty());
}

TEST_F(EnvironmentProbeTest, FailuresBeforeTheEngineStartNone) {
  struct Case {
    std::string name;
    std::function<void(ProfileConfig&)> adjust;
    std::string message;
  };
  // Three ways to stop early: no Python configured, one that runs but answers another version, and
  // a path with nothing behind it. Each has its own message.
  const std::vector<Case> cases = {
      {"no managed python", [](ProfileConfig& c) { c.managed_python.reset(); }, std::string(kProbeNoPython)},
      {"other python", [this](ProfileConfig& c) { c.managed_python = script("python-other", "Python 3.9.9"); },
       kPythonVersionText},
      {"python missing", [this](ProfileConfig& c) { c.managed_python = dir.path() / "bin" / "nothing"; },
       "无法启动研究 Python，请使用项目启动脚本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeEngineScenario scenario(json::object());
    runtime.reset();
    open(test_support::fake_engine_path(), scenario.environment(), c.adjust);
    const ExecutionEnvironmentStatus status = check();
    EXPECT_EQ(status.status, State::failed);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(app_server_starts(scenario), 0u);
    // Python is tried before the check takes a folder, so not even the parent folder has been
    // made.
    EXPECT_FALSE(fs::exists(checks_root()));
  }
}

TEST_F(EnvironmentProbeTest, TheMessageGoesThroughRedactionAndARevisionIsPublishedWhenTheSaveFails) {
  test_support::FakeEngineScenario scenario(json::object());
  // The script prints the right version but exits with 1. The right text alone is not enough, and
  // the result is the version message.
  open(test_support::fake_engine_path(), scenario.environment(),
       [this](ProfileConfig& c) { c.managed_python = script("python-failing", kPython, 1); });
  EXPECT_EQ(check().message, kPythonVersionText);

  // The record's file turns into a folder: the probe's save fails, the
  // revision still goes out.
  fs::remove(dir.path() / kEnvironmentFile);
  // A folder with something in it can neither be written as a file nor be removed by a plain
  // delete, so the save cannot get through.
  fs::create_directories(dir.path() / kEnvironmentFile / "inner");
  // Subscribed only after the first check, so the change received below comes from the probe that
  // follows.
  auto changes = subscribe_changes(*runtime);
  // Runs the probe directly to its end instead of through a check, which is why the next line can
  // take the change without waiting.
  loop.run(environment::probe_environment(runtime));
  EXPECT_TRUE(changes.try_recv().has_value());
  // The number goes up by one: a forced check that fails leaves 3, as in the launch-context test
  // below, and this probe makes it 4. The save's failure has replaced the version message.
  EXPECT_EQ(environment::status(*runtime),
            (ExecutionEnvironmentStatus{State::failed, 4, std::string(kEnvironmentSaveFailedMessage)}));
  std::lock_guard lock(doubles.mutex);
  // The version text still went through redaction, although the status now shows another message.
  // The list is shared with the doubles, hence the lock.
  EXPECT_EQ(doubles.redacted.back(), kPythonVersionText);
}

TEST_F(EnvironmentProbeTest, WithoutALaunchContextTheProbeFailsAtOnce) {
  ProfileConfig config = account_config(dir.path());
  RuntimeFunctions functions = doubles.table(loop);
  functions.environment_probe = environment::start_probe;
  auto opened = ProfileRuntime::open(config, provider_list(), std::move(functions));
  ASSERT_TRUE(opened) << opened.error();
  runtime = *opened;
  // No waiting here: with no launch context the failed status is already there when `check`
  // returns.
  ASSERT_TRUE(environment::check(*runtime, true));
  EXPECT_EQ(environment::status(*runtime),
            (ExecutionEnvironmentStatus{State::failed, 3, std::string(kLaunchContextMissing)}));
}

TEST_F(EnvironmentProbeTest, TheRealEngineRunsBothTools) {
  const fs::path engine = test_support::real_engine_binary();
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not installed";
  open(engine, {});
  const ExecutionEnvironmentStatus ready = check();
  EXPECT_EQ(ready.status, State::ready) << ready.message.value_or("");
  // The version check runs the Python here; the engine runs both in the
  // check's workspace.
  const std::vector<std::string> lines = runs();
  // One run outside the engine and two inside it. The order is fixed: version check, Python in the
  // engine, uv in the engine.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("python ")) << lines[0];
  for (std::size_t i : {1u, 2u}) {
    const std::string tool = i == 1 ? "python " : "uv ";
    ASSERT_TRUE(lines[i].starts_with(tool)) << lines[i];
    // Cuts the name and its space off the line; for "python " that is seven characters, and the
    // rest is the folder the script ran in.
    const fs::path cwd = lines[i].substr(tool.size());
    EXPECT_EQ(cwd.filename(), "workspace") << lines[i];
    EXPECT_EQ(cwd.parent_path().parent_path(), fs::canonical(checks_root())) << lines[i];
  }
  EXPECT_TRUE(check_folders().empty());

  // Replaces the script under the path already configured. The next check fails, so the tool is
  // run again and an earlier success is not reused.
  script("uv", "uv " + kUv + "0");
  const ExecutionEnvironmentStatus failed = check();
  EXPECT_EQ(failed.status, State::failed);
  EXPECT_EQ(failed.message, kUvText);
}

// The Python and uv scripts/setup installs answer the versions the build
// requires, under the real engine.
TEST_F(EnvironmentProbeTest, TheManagedToolsOfTheSetUpAreReady) {
  const fs::path engine = test_support::real_engine_binary();
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not installed";
  // The installed tools take the place of the scripts that `open` has just written, so the
  // versions compared are those the real programs print.
  open(engine, {}, [](ProfileConfig& c) {
    c.managed_python = test_support::research_package::managed_python();
    c.managed_tool_path = test_support::research_package::managed_uv();
  });
  const ExecutionEnvironmentStatus ready = check();
  EXPECT_EQ(ready.status, State::ready) << ready.message.value_or("");
}

}  // namespace
}  // namespace kestrova::runtime
