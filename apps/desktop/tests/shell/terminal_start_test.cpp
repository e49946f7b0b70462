// terminal_start through the in-process invoke entry, signed in: the shell
// of the general settings found in a shells file of the test's own, on the
// real engine and on the scripted fake one (whose scenario the desktop's
// engines inherit from this process's environment). The other commands that
// wait on an engine of their own, memory reset and archive deletion, use the
// same desktop on the fake engine.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "commands/terminal_start_command.hpp"
#include "input/open_with.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/general_settings.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/projects/projects.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/services/memories.hpp"
#include "kestrova/runtime/services/terminals.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "kestrova/test_support/fake_engine.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "shell/commands.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "signed_in_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

class TerminalTestClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/terminals"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<TerminalTestClient>(); }
};

class TerminalStart : public ::testing::Test {
 protected:
  // The desktop on `engine`, its shells file listing bash, its shell setting `shell_setting`.
  void open(const fs::path& engine, std::string shell_setting = "git_bash") {
    folder.variables["KESTROVA_CODEX_BIN"] = fs::absolute(engine).string();
    shell_write(folder.root / "shells", "# shells\n/bin/bash\n");
    // Programs are looked for on no PATH; the shells come from the file.
    input::open_with::ProgramSearch search;
    search.variable = [](std::string_view) { return std::optional<std::string>(); };
    search.shells_file = folder.root / "shells";
    // The login shell that "powershell" falls back to without pwsh.
    search.login_shell = [] { return std::optional<fs::path>("/bin/bash"); };
    runtime = start_signed_in(desktop, std::move(search), std::make_shared<TerminalTestClient>(), "t-1");
    ASSERT_TRUE(runtime);
    profiles = desktop.shell().state<runtime::RuntimeProfiles>();
    auto settings = runtime::general_settings::load(*runtime);
    ASSERT_TRUE(settings) << settings.error();
    settings->terminal_shell = std::move(shell_setting);
    ASSERT_TRUE(runtime::general_settings::save(*runtime, *settings));
  }
  ~TerminalStart() override {
    if (runtime) run(runtime::terminals::shutdown_all(runtime->terminals()));
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(desktop.runtime().executor(), std::move(work), asio::use_future).get();
  }
  std::future<InvokeOutcome> start(json args) {
    return invoke_in_process(desktop.shell(), "terminal_start", CommandPayload::of(std::move(args)));
  }
  InvokeOutcome started(json args = {{"workspace", "workspace-default"}, {"cols", 80}, {"rows", 24}}) {
    auto future = start(std::move(args));
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer in time";
      return {};
    }
    return future.get();
  }
  InvokeOutcome started_command(std::string name, json args = json::object()) {
    return invoke_answer(desktop.shell(), std::move(name), std::move(args), 30s);
  }
  std::size_t registered() { return run(runtime::terminals::count(runtime->terminals())); }

  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  std::shared_ptr<runtime::ProfileRuntime> runtime;
};

std::size_t terminal_engine_starts(const test_support::FakeEngineScenario& scenario) {
  std::size_t starts = 0;
  for (const auto& entry : scenario.log()) {
    if (entry["event"] == "start" && entry.dump().find("app-server") != std::string::npos) ++starts;
  }
  return starts;
}

TEST(TerminalShells, EachSettingGetsItsArgumentsAndDetectionComesFirst) {
  // A shells file, a PATH and a login shell of the test's own: "listed" are
  // programs of the shells file, "path" one in the PATH folder.
  const fs::path root = shell_temp_root("shells");
  const fs::path listed_pwsh = root / "listed" / "pwsh";
  const fs::path path_pwsh = root / "path" / "pwsh";
  const fs::path unlisted = root / "unlisted" / "zsh";
  for (const fs::path& program : {listed_pwsh, path_pwsh, unlisted}) {
    shell_write(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  struct Row {
    std::string setting;
    std::string shells;                 // the shells file
    bool pwsh_on_path;
    std::optional<fs::path> login;      // the password database's shell
    std::vector<std::string> expected;  // empty: "not installed"
  };
  const std::string bash_only = "# shells\n/bin/bash\n";
  const std::string with_pwsh = bash_only + listed_pwsh.string() + "\n";
  const std::vector<Row> rows = {
      {"powershell", with_pwsh, true, "/bin/bash", {listed_pwsh.string(), "-NoLogo"}},
      {"powershell", bash_only, true, "/bin/bash", {path_pwsh.string(), "-NoLogo"}},
      {"powershell", bash_only, false, "/bin/bash", {"/bin/bash"}},
      {"powershell", bash_only, false, unlisted, {}},
      {"powershell", bash_only, false, std::nullopt, {}},
      {"wsl", with_pwsh, true, "/bin/bash", {"/bin/bash"}},
      {"wsl", bash_only, true, unlisted, {}},
      {"git_bash", bash_only, false, std::nullopt, {"/bin/bash", "--login", "-i"}},
      {"git_bash", "", true, "/bin/bash", {}},
      {"cmd", with_pwsh, true, "/bin/bash", {}},
      {"bogus", with_pwsh, true, "/bin/bash", {}},
  };
  for (const Row& row : rows) {
    shell_write(root / "shells", row.shells);
    input::open_with::ProgramSearch search;
    const std::string path = row.pwsh_on_path ? (root / "path").string() : (root / "empty").string();
    search.variable = [path](std::string_view name) {
      return name == "PATH" ? std::optional<std::string>(path) : std::nullopt;
    };
    search.shells_file = root / "shells";
    search.login_shell = [login = row.login] { return login; };
    auto resolved = commands::terminal_shells::resolve_shell(row.setting, search);
    if (row.expected.empty()) {
      EXPECT_EQ(resolved.error(), "所选 Shell 未安装，请在常规设置中重新选择") << row.setting << " " << row.shells;
    } else {
      EXPECT_EQ(resolved, row.expected) << row.setting << " " << row.shells;
    }
  }
  fs::remove_all(root);
}

TEST_F(TerminalStart, BashStartsOnTheRealEngineAndReadsStartingAtFirst) {
  const fs::path engine = test_support::real_engine_binary();
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not installed";
  open(engine);
  const InvokeOutcome answer = started();
  ASSERT_TRUE(answer.ok) << answer.value;
  const std::string id = answer.value;
  EXPECT_EQ(id.size(), 36u);
  auto first = run(runtime::terminals::read(runtime->terminals(), id, 0));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "starting");
  EXPECT_TRUE(first->chunks.empty());
  EXPECT_FALSE(first->truncated);
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);  // the terminal holds none
}

// bash with the user's own start-up files in HOME: the hook reaches nothing
// the user starts in the terminal, and a shell whose hook no longer
// announces its prompts (an `exec bash`, a ~/.bashrc read again that sets
// the prompt command, a profile that overwrites it) is idle at its prompt
// and busy while a command or a loop of builtins runs.
TEST_F(TerminalStart, BashKeepsItsHookToItselfAndIsIdleAtItsPromptAfterLosingIt) {
  const fs::path engine = test_support::real_engine_binary();
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not installed";
  const fs::path home = folder.root / "home";
  const std::string prepend = "export PROMPT_COMMAND=\"history -a${PROMPT_COMMAND:+; $PROMPT_COMMAND}\"\n";
  shell_write(home / ".bashrc", prepend + "PS1='mine> '\n");
  shell_write(home / ".bash_profile", prepend + ". ~/.bashrc\n");
  ::unsetenv("PROMPT_COMMAND");  // one given to this program would stay in the login bash's
  open(engine, "powershell");     // the login shell here: an interactive bash
  auto context = std::make_shared<codex::LaunchContext>(*runtime->launch_context());
  context->environment.set("HOME", home.string());
  runtime->set_launch_context(context);

  auto output = [&](const std::string& id) {
    auto read = run(runtime::terminals::read(runtime->terminals(), id, 0));
    EXPECT_TRUE(read) << read.error();
    std::string text;
    for (const auto& chunk : read ? read->chunks : std::vector<runtime::TerminalOutputChunk>{}) {
      text += base::base64_decode(chunk.data).value_or("");
    }
    return text;
  };
  auto write = [&](const std::string& id, std::string text) {
    auto written = run(runtime::terminals::write(runtime->terminals(), id, std::move(text)));
    ASSERT_TRUE(written) << written.error();
  };
  auto wait_for = [&](const std::string& id, const std::string& needle) {
    for (int i = 0; i < 2000; ++i) {
      if (output(id).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << needle << " in " << output(id);
    return false;
  };
  auto busy = [&] {
    auto now = run(runtime::terminals::any_busy(runtime->terminals()));
    EXPECT_TRUE(now) << now.error();
    return now.value_or(true);
  };
  auto becomes = [&](bool wanted) {
    for (int i = 0; i < 2000; ++i) {
      if (busy() == wanted) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto open_terminal = [&](std::string setting) {
    auto settings = runtime::general_settings::load(*runtime);
    settings->terminal_shell = std::move(setting);
    EXPECT_TRUE(runtime::general_settings::save(*runtime, *settings));
    const InvokeOutcome answer = started();
    EXPECT_TRUE(answer.ok) << answer.value;
    const std::string id = answer.ok ? answer.value.get<std::string>() : std::string();
    auto terminal = run(runtime::terminals::lock(runtime->terminals(), id));
    if (terminal) {
      std::lock_guard lock((*terminal)->activity_mutex);
      (*terminal)->activity.grace = 200ms;
    }
    return id;
  };
  // Idle at the prompt, busy while a command runs, idle once it is interrupted.
  auto idle_busy_idle = [&](const std::string& id, const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(becomes(false)) << output(id);
    write(id, "sh -c 'echo sleeping-now-" + label + "; exec sleep 30'\r");
    wait_for(id, "sleeping-now-" + label + "\r\n");
    EXPECT_TRUE(becomes(true));
    write(id, "\x03");
    EXPECT_TRUE(becomes(false)) << output(id);
  };
  // A bash started inside: no error at its prompt, nothing of the hook in
  // its prompt command or its environment.
  auto nested_is_clean = [&](const std::string& id, const std::string& label, const std::string& prompt_command) {
    write(id, "bash -i\r");
    write(id, "declare -p PROMPT_COMMAND; echo " + label + "-env-$(env | grep -c -e __kestrova -e kestrova-idle -e bash-hook)-end\r");
    wait_for(id, label + "-env-0-end\r\n");
    write(id, "exit\r");
    const std::string text = output(id);
    EXPECT_NE(text.find("declare -x PROMPT_COMMAND=\"" + prompt_command + "\"\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("command not found"), std::string::npos) << text;
  };

  {
    const std::string id = open_terminal("powershell");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(becomes(false)) << output(id);
    nested_is_clean(id, "rc", "history -a; history -a");  // the nested shell's ~/.bashrc added its own
    write(id, "exec bash\r");
    write(id, "echo exec-$((1+1))-done\r");
    wait_for(id, "exec-2-done\r\n");
    idle_busy_idle(id, "exec");
    write(id, "while :; do :; done\r");
    EXPECT_TRUE(becomes(true));
    write(id, "\x03");
    EXPECT_TRUE(becomes(false)) << output(id);
    ASSERT_TRUE(run(runtime::terminals::close(runtime->terminals(), id)));
  }
  {
    // A ~/.bashrc that assigns the prompt command, read again.
    shell_write(home / ".bashrc", "PROMPT_COMMAND='history -a'\nPS1='mine> '\n");
    const std::string id = open_terminal("powershell");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(becomes(false)) << output(id);
    write(id, "source ~/.bashrc; echo sourced-$((2+2))-done\r");
    wait_for(id, "sourced-4-done\r\n");
    idle_busy_idle(id, "source");
    ASSERT_TRUE(run(runtime::terminals::close(runtime->terminals(), id)));
  }
  {
    // "git_bash", a login bash whose profile adds to the prompt command.
    shell_write(home / ".bashrc", "PS1='mine> '\n");
    const std::string id = open_terminal("git_bash");
    ASSERT_FALSE(id.empty());
    nested_is_clean(id, "login", "history -a");
    idle_busy_idle(id, "login");
    ASSERT_TRUE(run(runtime::terminals::close(runtime->terminals(), id)));
  }
  {
    // One whose profile overwrites it.
    shell_write(home / ".bash_profile", "PROMPT_COMMAND='history -a'\n. ~/.bashrc\n");
    const std::string id = open_terminal("git_bash");
    ASSERT_FALSE(id.empty());
    write(id, "echo overwritten-$((3+3))-done\r");
    wait_for(id, "overwritten-6-done\r\n");
    idle_busy_idle(id, "overwritten");
    ASSERT_TRUE(run(runtime::terminals::close(runtime->terminals(), id)));
  }
}

TEST_F(TerminalStart, SizesAndShellsAreRefusedBeforeAnEngineOrAFolder) {
  const fs::path engine = test_support::real_engine_binary();
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not installed";
  open(engine);
  for (auto [cols, rows] : {std::pair{1, 24}, std::pair{501, 24}, std::pair{80, 0}, std::pair{80, 301}}) {
    EXPECT_EQ(started({{"workspace", "workspace-default"}, {"cols", cols}, {"rows", rows}}).value, "终端尺寸无效")
        << cols << "x" << rows;
  }
  EXPECT_EQ(registered(), 0u);

  // "cmd" has no program here: refused before the working folder is made.
  const fs::path project = folder.root / "project";
  fs::create_directories(project / "work");
  auto saved = runtime::projects::save_project(*runtime, std::nullopt, "项目", {(project / "work").string()});
  ASSERT_TRUE(saved) << saved.error();
  fs::remove_all(project / "work");
  auto settings = runtime::general_settings::load(*runtime);
  settings->terminal_shell = "cmd";
  ASSERT_TRUE(runtime::general_settings::save(*runtime, *settings));
  EXPECT_EQ(started(json{{"workspace", *saved}, {"cols", 80}, {"rows", 24}}).value,
            "所选 Shell 未安装，请在常规设置中重新选择");
  EXPECT_FALSE(fs::exists(project / "work"));
}

class FakeEngineTerminalStart : public TerminalStart {
 protected:
  void use(const json& scenario_json) {
    scenario.emplace(scenario_json);
    for (const auto& [name, value] : scenario->environment()) ::setenv(name.c_str(), value.c_str(), 1);
    open(test_support::fake_engine_path());
  }
  ~FakeEngineTerminalStart() override {
    if (scenario) {
      for (const auto& [name, value] : scenario->environment()) ::unsetenv(name.c_str());
    }
  }
  std::optional<test_support::FakeEngineScenario> scenario;
};

TEST_F(FakeEngineTerminalStart, EightRegisteredAlsoFinishedOnesAreTheLimitAndTwoStartsAtSevenGiveOne) {
  // Every shell ends at once: the terminals stay registered, finished.
  use({{"rules", {{{"method", "command/exec"}, {"steps", {{{"exit", 1}}}}}}}});
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(started().ok) << i;
  auto a = start({{"workspace", "workspace-default"}, {"cols", 80}, {"rows", 24}});
  auto b = start({{"workspace", "workspace-default"}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  const InvokeOutcome first = a.get();
  const InvokeOutcome second = b.get();
  EXPECT_NE(first.ok, second.ok);
  EXPECT_EQ((first.ok ? second : first).value, "最多打开 8 个终端，请先关闭不用的终端");
  EXPECT_EQ(registered(), 8u);
  const std::size_t before = terminal_engine_starts(*scenario);
  EXPECT_EQ(before, 8u);
  EXPECT_EQ(started().value, "最多打开 8 个终端，请先关闭不用的终端");
  EXPECT_EQ(terminal_engine_starts(*scenario), before);
}

TEST_F(FakeEngineTerminalStart, AnEngineThatFailsToInitialiseLeavesNothingRegistered) {
  use({{"rules", {{{"method", "initialize"}, {"steps", {{{"error", {{"code", -32000}, {"message", "no init"}}}}}}}}}});
  const InvokeOutcome answer = started();
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("no init"), std::string::npos) << answer.value;
  EXPECT_EQ(registered(), 0u);
  // The engine was shut down: its input ended.
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    for (const auto& entry : scenario->log()) ended = ended || entry["event"] == "eof";
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended);
  // Nothing of the failed start stands in the way of the next one, on an
  // engine that initialises.
  shell_write(scenario->scenario_path(), "{}");
  EXPECT_TRUE(started().ok);
  EXPECT_EQ(registered(), 1u);
}

TEST_F(FakeEngineTerminalStart, AFailedMemoryResetAnswersItsTextKeepsThePendingMarkAndFreesTheMark) {
  use({{"rules", {{{"method", "memory/reset"}, {"steps", {{{"error", {{"code", -32000}, {"message", "disk busy"}}}}}}}}}});
  fs::create_directories(runtime->config().profile_dir / "agent");
  const InvokeOutcome reset = started_command("memory_reset");
  ASSERT_FALSE(reset.ok);
  EXPECT_TRUE(reset.value.get<std::string>().starts_with("记忆删除未完成，请重试：")) << reset.value;
  EXPECT_EQ(started_command("memory_get").value, (json{{"enabled", true}, {"reset_pending", true}}));
  EXPECT_FALSE(runtime->memory_maintenance().load());
  // The mark is gone: the next memory change is not refused as busy but
  // asks for the pending deletion first.
  EXPECT_EQ(started_command("memory_set", {{"enabled", false}}).value, "记忆删除尚未完成，请重试删除");

  // A reset that goes through clears the pending mark and keeps `enabled`.
  shell_write(scenario->scenario_path(),
              json{{"rules", {{{"method", "memory/reset"}, {"steps", {{{"reply", json::object()}}}}}}}}.dump());
  const InvokeOutcome again = started_command("memory_reset");
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value, (json{{"enabled", true}, {"reset_pending", false}}));
  EXPECT_EQ(started_command("memory_set", {{"enabled", false}}).value,
            (json{{"enabled", false}, {"reset_pending", false}}));
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

TEST_F(FakeEngineTerminalStart, AnArchiveDeletionHoldsTheMaintenanceMarkWhileItsEngineDeletes) {
  // The engine holds its answer to "thread/delete" until the test lets it go.
  const fs::path release = folder.root / "release-delete";
  use({{"rules",
        {{{"method", "thread/delete"},
          {"steps", {{{"await_file", release.string()}}, {{"reply", json::object()}}}}}}}});
  const fs::path home = runtime->config().profile_dir / "agent";
  fs::create_directories(home);
  auto sql = [&](std::string_view statement, const auto&... params) {
    auto done = runtime->with_store([&](core::Store& store) { return store.connection().execute(statement, params...); });
    ASSERT_TRUE(done) << done.error().display();
  };
  for (const char* id : {"bound", "plain"}) {
    sql("INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state,archived,archived_at) "
        "VALUES(?1,'workspace-default','归档',1,1,'manual',1,5)",
        std::string(id));
  }
  // "bound" reached the engine: its deletion is queued with the engine's
  // thread and the profile's engine home.
  sql("INSERT INTO engine_bindings(thread_id,engine_thread_id,engine_version,state_ref) "
      "VALUES('bound','engine-bound','0.164.0','bound')");

  auto first =
      invoke_in_process(desktop.shell(), "delete_archives", CommandPayload::of({{"ids", {"bound", "plain"}}}));
  auto deleting = [&] {
    for (const auto& line : scenario->received_lines()) {
      if (line.find("\"thread/delete\"") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 1500 && !deleting(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(deleting());
  // While the first waits on its engine, a second deletion and a memory
  // reset are refused, and neither changes anything.
  const std::string busy = "正在维护本地会话或记忆，请稍后再试";
  EXPECT_EQ(started_command("delete_archives", {{"ids", {"plain"}}}).value, busy);
  EXPECT_EQ(started_command("memory_reset").value, busy);
  EXPECT_EQ(started_command("memory_get").value, (json{{"enabled", true}, {"reset_pending", false}}));

  shell_write(release, "");
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  const InvokeOutcome done = first.get();
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_TRUE(done.value.is_null());
  EXPECT_EQ(started_command("archive_records").value, json::array());
  EXPECT_FALSE(runtime->memory_maintenance().load());
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
  // The engine was initialised before it was asked, and asked for the engine's own id.
  std::vector<std::string> methods;
  for (const auto& line : scenario->received_lines()) {
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method")) continue;
    methods.push_back(message["method"]);
    if (message["method"] == "thread/delete") {
      EXPECT_EQ(message["params"], (json{{"threadId", "engine-bound"}}));
    }
  }
  const auto position = [&methods](std::string_view method) {
    return std::ranges::find(methods, std::string(method)) - methods.begin();
  };
  ASSERT_LT(position("thread/delete"), std::ssize(methods));
  EXPECT_LT(position("initialize"), position("thread/delete"));
  // One engine, started on the engine home of the profile (its state under "codex-home").
  std::vector<std::string> homes;
  for (const auto& entry : scenario->log()) {
    if (entry["event"] == "start" && entry["env"].contains("CODEX_HOME")) homes.push_back(entry["env"]["CODEX_HOME"]);
  }
  EXPECT_EQ(homes, std::vector<std::string>{(home / "codex-home").string()});
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
