// Engine forks and conversation copies against the scripted fake engine, a
// real store and real files.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "../models/failing_shutdown_engine.hpp"
#include "../models/models_testing.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/conversation_loading.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/thread_workdirs.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/test_support/fake_engine.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using json = nlohmann::json;

// Runs thread forks and thread copies against a scripted engine process and checks the result, the
// requests the engine received, the folders and rows left behind, and that no engine is still
// running. A test installs a script with use, makes a finished thread with bound_parent, and then
// calls fork or copy. The script has to be installed first, because scenario_ is empty until then,
// and a second use replaces the scenario along with its records. The id below ties both sides
// together: bound_parent stores it as the thread's engine id, and the default resume answer
// returns it.
constexpr std::string_view kParentEngineThread = "parent-engine-thread";

// Builds the reply body for resume and fork requests. The default model and provider are the ones
// a resumed thread is accepted with, so a test changes one argument to get a mismatch.
json thread_answer(std::string_view id, std::string_view model = "model-1", std::string_view provider = "kestrova") {
  return {{"thread", {{"id", id}}}, {"model", model}, {"modelProvider", provider}};
}

// Ties a method name to the steps the fake engine plays for it, in order: a sleep_ms step before a
// reply delays that reply.
json rule(std::string method, json steps) { return {{"method", std::move(method)}, {"steps", std::move(steps)}}; }

// The engine's answers for a fork: skills, resume, fork and revert as given.
json fork_scenario(json fork_steps, json resume_steps = json::array({{{"reply", thread_answer(kParentEngineThread)}}}),
                   json revert_steps = json::array({{{"reply", json::object()}}})) {
  // The directory in this answer is filled in from the request: params_into puts the first entry
  // of cwds there, so the reply names the folder that was asked about.
  const json skills = {{"data", {{{"cwd", ""}, {"skills", json::array()}, {"errors", json::array()}}}}};
  // The commands part answers a call of the engine program with those arguments, with an empty
  // model list and exit code 0. The rules part answers requests sent to a running engine.
  return {{"commands", {{"debug models --bundled", {{"stdout", R"({"models":[]})"}, {"exit", 0}}}}},
          {"rules",
           {rule("skills/extraRoots/set", {{{"reply", json::object()}}}),
            rule("skills/list", {{{"reply", skills}, {"params_into", {{"/data/0/cwd", "/cwds/0"}}}}}),
            rule("skills/config/write", {{{"reply", json::object()}}}), rule("thread/resume", std::move(resume_steps)),
            rule("thread/fork", std::move(fork_steps)), rule("thread/revert", std::move(revert_steps))}}};
}

json forks_to(std::string_view id) { return json::array({{{"reply", thread_answer(id)}}}); }

// The fake engines this process started that still run: each below the
// keeper that holds it in its job, a child of this process.
int running_fake_engines() {
  // What is kept of a process. The whole of /proc is read before parents are looked up, because a
  // keeper can be listed after its child.
  struct Entry {
    char state = 0;
    long parent = 0;
    bool fake_engine = false;
  };
  std::map<long, Entry> entries;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes have no readable stat file, and a process can end between
    // being listed and being read; both are skipped.
    if (!std::getline(stat, line)) continue;
    // The process name stands in parentheses and may itself contain a closing one, so the last one
    // marks its end. For "12 (a) b) S 7" the rest starts at S, which gives state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    Entry read;
    rest >> read.state >> read.parent;
    // Linux cuts process names to 15 characters, and kestrova-fake-e is exactly that long, so the
    // shortened name is what has to be searched for.
    read.fake_engine = line.find("(kestrova-fake-e") != std::string::npos;
    // A name that is not a number, such as self, becomes key 0. That entry describes the test
    // process and not a fake engine, so it adds nothing to the count.
    entries[std::atol(entry.path().filename().c_str())] = read;
  }
  int running = 0;
  for (const auto& [pid, entry] : entries) {
    // State Z is a process that has ended and waits to be collected by its parent, so it does not
    // count as running.
    if (!entry.fake_engine || entry.state == 'Z') continue;
    const auto keeper = entries.find(entry.parent);
    // Goes two levels up, from engine to keeper to this process. Fake engines of another test
    // process running at the same time have a keeper with a different parent and are left out.
    if (keeper != entries.end() && keeper->second.parent == ::getpid()) ++running;
  }
  return running;
}

using engine_double::FailingShutdown;

class ThreadForkEngine : public ::testing::Test {
 protected:
  // The flag takes effect while fixture_ is being built, so a test without a start-up model needs
  // a derived class and cannot switch it off in its body.
  explicit ThreadForkEngine(bool startup_model = true)
      : fixture_([startup_model](ProfileConfig& config) {
          config.engine_program = test_support::fake_engine_path();
          if (!startup_model) config.startup_model.reset();
        }) {}

  void use(const json& scenario) {
    scenario_.emplace(scenario);
    // The current context is copied, extended and then set as a whole, so the object already
    // shared with the runtime is not modified. Launches after this use the new variables.
    auto context = std::make_shared<codex::LaunchContext>(*runtime()->launch_context());
    for (const auto& [name, value] : scenario_->environment()) context->environment.set(name, value);
    runtime()->set_launch_context(context);
  }
  // Replaces the script in place but keeps scenario_, so the log and the received lines of earlier
  // engines remain. It needs an earlier call of use.
  void rewrite(const json& scenario) { std::ofstream(scenario_->scenario_path(), std::ios::trunc) << scenario.dump(); }

  std::shared_ptr<ProfileRuntime>& runtime() { return fixture_.runtime; }

  // A thread with one finished run, bound to kParentEngineThread at
  // `version`, whose own folder holds a few files.
  std::string bound_parent(std::string_view version, bool bind = true) {
    core::Run run = fixture_.queue_run(std::nullopt);
    auto prepared = runtime()->with_store([&](core::Store& store) -> core::StoreResult<void> {
      // The run has to be finished, since copy_thread refuses while a run is active.
      auto finished = core::finish_run(store, run.id, core::RunStatus::succeeded, std::nullopt);
      if (!finished) return std::unexpected(finished.error());
      if (!bind) return {};
      // The thread id fills both the first and the last column, the same shape as the bindings the
      // tests expect back. With bind set to false the thread has a run but no engine context.
      auto bound = store.connection().execute("INSERT INTO engine_bindings VALUES(?1,?2,?3,?1)", run.thread_id,
                                              std::string(kParentEngineThread), std::string(version));
      if (!bound) return std::unexpected(bound.error());
      return {};
    });
    EXPECT_TRUE(prepared) << prepared.error().display();
    auto workdir = thread_forks::thread_directories(*runtime(), run.thread_id);
    EXPECT_TRUE(workdir) << workdir.error();
    fs::create_directories(*workdir / "notes");
    std::ofstream(*workdir / "strategy.py") << "print('动量')\n";
    // The file holds a NUL byte, so a copy that treats the content as text would show. The length
    // is given for that reason: 6 bytes for the two characters, 1 for the NUL and 1 for the
    // newline make 8.
    std::ofstream(*workdir / "notes" / "plan.md", std::ios::binary) << std::string("计划\0\n", 8);
    // Remembered for the test that damages this run's submission; a further call of bound_parent
    // overwrites it.
    last_run_ = run.id;
    return run.thread_id;
  }
  // Gathers from the store what fork_thread needs. The thread must already have a binding, because
  // it is unpacked below. The owner is the fixed text owner-thread, which the returned binding
  // then has to carry.
  thread_forks::ForkRequest request_for(const std::string& thread, std::optional<std::string> revert = std::nullopt) {
    auto conversation = runtime()->with_store([&](core::Store& store) { return core::load_conversation(store, thread); });
    EXPECT_TRUE(conversation) << conversation.error().display();
    auto binding =
        runtime()->with_store([&](core::Store& store) { return core::engine_binding(store.connection(), thread); });
    EXPECT_TRUE(binding && *binding);
    return {std::move(*conversation), **binding, "owner-thread", *thread_forks::thread_directories(*runtime(), thread),
            std::nullopt, std::move(revert)};
  }
  // Drives the coroutine to its end before returning, so checks after it see the finished state,
  // including whether the engine has stopped.
  TextResult<core::EngineBinding> fork(thread_forks::ForkRequest request) {
    return fixture_.run(thread_forks::fork_thread(runtime(), std::move(request)));
  }
  TextResult<core::Thread> copy(const std::string& thread) {
    return fixture_.run(thread_forks::copy_thread(runtime(), thread));
  }
  // Searches the raw JSON lines, so it relies on their having no space after the colon. The
  // closing quote keeps a method from matching a longer name that begins the same way.
  bool received(std::string_view method) const {
    for (const auto& line : scenario_->received_lines()) {
      if (line.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos) return true;
    }
    return false;
  }
  // Gives the first matching line, or an empty one if the method was not received; a later search
  // in it then finds nothing and the expectation fails.
  std::string received_line(std::string_view method) const {
    for (const auto& line : scenario_->received_lines()) {
      if (line.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos) return line;
    }
    return {};
  }
  std::int64_t threads() {
    auto count = runtime()->with_store([](core::Store& store) {
      return store.connection().query_row("SELECT COUNT(*) FROM threads", [](const core::Row& row) { return row.integer(0); });
    });
    // A failed query becomes -1, which no real count can equal.
    return count.value_or(-1);
  }
  std::vector<std::string> conversation_folders() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(runtime()->config().profile_dir / "conversations")) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  models_testing::ModelRuntime fixture_;
  std::optional<test_support::FakeEngineScenario> scenario_;
  std::string last_run_;
};

TEST_F(ThreadForkEngine, ACurrentBindingIsForkedWithoutResumeAndAnOlderOneResumedFirst) {
  use(fork_scenario(forks_to("forked-1")));
  const std::string current = bound_parent("codex-cli 0.164.0");
  auto forked = fork(request_for(current));
  ASSERT_TRUE(forked) << forked.error();
  EXPECT_EQ(*forked, (core::EngineBinding{"owner-thread", "forked-1", "codex-cli 0.164.0", "owner-thread"}));
  EXPECT_TRUE(received("thread/fork"));
  EXPECT_FALSE(received("thread/resume"));
  EXPECT_FALSE(received("thread/revert"));
  // The fork carries the role text as its base instructions.
  EXPECT_NE(received_line("thread/fork").find("你是 Kestrova 的研究助手"), std::string::npos);
  EXPECT_EQ(running_fake_engines(), 0);

  // The new scenario has no received lines yet, so the checks below cannot be met by requests of
  // the first fork.
  use(fork_scenario(forks_to("forked-2")));
  const std::string older = bound_parent("codex-cli 0.160.0");
  auto upgraded = fork(request_for(older));
  ASSERT_TRUE(upgraded) << upgraded.error();
  EXPECT_EQ(upgraded->engine_thread_id, "forked-2");
  EXPECT_EQ(upgraded->engine_version, "codex-cli 0.164.0");
  const std::string resume = received_line("thread/resume");
  EXPECT_NE(resume.find(kParentEngineThread), std::string::npos) << resume;
  EXPECT_EQ(running_fake_engines(), 0);
}

TEST_F(ThreadForkEngine, AResumedThreadMustComeBackWithItsIdTheModelAndTheProvider) {
  // The first three answers differ from the accepted one in a single point: id, model or provider.
  // The last leaves the provider out, which counts as an unreadable answer and has its own
  // message.
  struct Case {
    json resumed;
    std::string error;
  } cases[] = {
      {thread_answer("another-thread"), "旧会话恢复的身份或模型不一致，原记录保持不变"},
      {thread_answer(kParentEngineThread, "model-2"), "旧会话恢复的身份或模型不一致，原记录保持不变"},
      {thread_answer(kParentEngineThread, "model-1", "openai"), "旧会话恢复的身份或模型不一致，原记录保持不变"},
      {{{"thread", {{"id", kParentEngineThread}}}, {"model", "model-1"}}, "旧会话上下文无法恢复，原记录保持不变"},
  };
  // One parent serves the whole table: a refused fork leaves its binding at 0.163.0, so the next
  // round has to resume again.
  const std::string older = bound_parent("codex-cli 0.163.0");
  for (const auto& c : cases) {
    use(fork_scenario(forks_to("forked-1"), json::array({{{"reply", c.resumed}}})));
    auto refused = fork(request_for(older));
    ASSERT_FALSE(refused) << c.resumed.dump();
    EXPECT_EQ(refused.error(), c.error) << c.resumed.dump();
    EXPECT_FALSE(received("thread/fork"));
    EXPECT_EQ(running_fake_engines(), 0);
  }
}

TEST_F(ThreadForkEngine, TheSameIdBackAndAFailedRevertFailButTheEngineStillStops) {
  const std::string parent = bound_parent("codex-cli 0.164.0");
  // The engine answers the fork with the parent's own id. Two threads would then share one engine
  // context, so this is refused although the request succeeded.
  use(fork_scenario(forks_to(kParentEngineThread)));
  EXPECT_EQ(fork(request_for(parent)).error(), "引擎未返回独立副本");
  EXPECT_EQ(running_fake_engines(), 0);

  use(fork_scenario(json::array({{{"error", {{"code", -32000}, {"message", "no such thread"}}}}})));
  EXPECT_EQ(fork(request_for(parent)).error(), "原会话上下文无法分叉，原记录保持不变");

  use(fork_scenario(forks_to("forked-1")));
  // With a turn given, the fork is followed by a revert. It has to name the new thread, forked-1,
  // and not the parent, whose history must stay as it is.
  auto reverted = fork(request_for(parent, "turn-9"));
  ASSERT_TRUE(reverted) << reverted.error();
  const std::string revert = received_line("thread/revert");
  EXPECT_NE(revert.find(R"("beforeTurnId":"turn-9")"), std::string::npos) << revert;
  EXPECT_NE(revert.find(R"("threadId":"forked-1")"), std::string::npos) << revert;

  // The resume steps can be empty because a current binding is not resumed; they are passed just
  // to reach the third argument.
  use(fork_scenario(forks_to("forked-1"), json::array(),
                    json::array({{{"error", {{"code", -32000}, {"message", "turn gone"}}}}})));
  EXPECT_EQ(fork(request_for(parent, "turn-9")).error(), "原轮次无法撤回，原问答保持不变");
  EXPECT_EQ(running_fake_engines(), 0);

  // A last run whose submission does not read fails before an engine starts.
  use(fork_scenario(forks_to("forked-1")));
  // The payload stays valid JSON but lacks what a submission needs. The conversation itself still
  // loads in request_for, so the failure comes from the fork.
  ASSERT_TRUE(runtime()->with_store([&](core::Store& store) {
    return store.connection().execute("UPDATE submissions SET payload='{\"x\":1}' WHERE run_id=?1", last_run_);
  }));
  auto unreadable = fork(request_for(parent));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("研究记录格式无效")) << unreadable.error();
  EXPECT_TRUE(scenario_->log().empty()) << unreadable.error();

  // A conversation without runs starts no engine.
  use(fork_scenario(forks_to("forked-1")));
  auto request = request_for(parent);
  // Removes the runs from the request alone; the store still has them.
  request.parent.runs.clear();
  EXPECT_EQ(fork(std::move(request)).error(), "原会话没有执行历史");
  EXPECT_TRUE(scenario_->log().empty());
}

TEST_F(ThreadForkEngine, AFailingShutdownWinsThenAClosingRuntime) {
  const std::string parent = bound_parent("codex-cli 0.164.0");
  use(fork_scenario(forks_to("forked-1")));
  // The engine is launched here rather than by fork_thread, so that it can be wrapped in
  // FailingShutdown before fork_on_engine uses it.
  codex::EngineLaunch launch(runtime()->config().engine_program, runtime()->config().profile_dir / "agent");
  launch.concurrent = true;
  auto engine = fixture_.run(runtime_engines::launch(*runtime(), std::move(launch)));
  ASSERT_TRUE(engine) << engine.error();
  // Also shows that the counting finds a live engine, which gives the zeros in the other checks
  // their meaning.
  EXPECT_EQ(running_fake_engines(), 1);
  FailingShutdown failing(**engine);
  auto request = request_for(parent);
  auto outcome = fixture_.run(thread_forks::fork_on_engine(runtime(), failing, request, std::string("model-1")));
  // The engine answered the fork, but the shutdown error takes precedence over that result.
  EXPECT_EQ(outcome.error(), "无法确认副本引擎已停止");
  EXPECT_TRUE(received("thread/fork"));
  EXPECT_EQ(running_fake_engines(), 0);

  // The application closes while the engine forks: the fork succeeded, the
  // operation does not.
  use(fork_scenario(json::array({{{"sleep_ms", 400}}, {{"reply", thread_answer("forked-2")}}})));
  // The closer begins its 100 ms before the fork is called, and the fork's reply alone takes 400
  // ms, so the runtime is closing before the fork can return.
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runtime()->set_closing();
  });
  auto closed = fork(request_for(parent));
  // Joined ahead of the checks, because destroying a std::thread that is still joinable ends the
  // process.
  closer.join();
  EXPECT_EQ(closed.error(), "应用正在关闭");
  EXPECT_TRUE(received("thread/fork"));
  EXPECT_EQ(running_fake_engines(), 0);
}

class ThreadForkWithoutModel : public ThreadForkEngine {
 protected:
  ThreadForkWithoutModel() : ThreadForkEngine(false) {}
};

TEST_F(ThreadForkWithoutModel, AConnectionWithoutModelForksACurrentBindingButNeverResumesAnOlderOne) {
  use(fork_scenario(forks_to("forked-1")));
  const std::string current = bound_parent("codex-cli 0.164.0");
  auto forked = fork(request_for(current));
  ASSERT_TRUE(forked) << forked.error();
  // A current binding needs no comparison of models. An older one does, and without a start-up
  // model the resumed model has nothing to match, so the mismatch message is expected.
  const std::string older = bound_parent("codex-cli 0.161.0");
  EXPECT_EQ(fork(request_for(older)).error(), "旧会话恢复的身份或模型不一致，原记录保持不变");
  EXPECT_EQ(running_fake_engines(), 0);
}

TEST_F(ThreadForkEngine, CopiesAreNumberedAndCarryAByteIdenticalFolder) {
  const std::string parent = bound_parent("codex-cli 0.164.0");
  const fs::path source = *thread_forks::thread_directories(*runtime(), parent);
  // Subscribed before the copy, so that the change it announces is waiting when try_recv is
  // called.
  auto changes = subscribe_changes(*runtime());
  use(fork_scenario(forks_to("forked-1")));
  auto first = copy(parent);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->title, "研究一下 副本1");
  EXPECT_EQ(first->workspace_id, "workspace-default");
  EXPECT_TRUE(changes.try_recv());
  // The maintenance flag must not be left set once the copy is done.
  EXPECT_FALSE(runtime()->memory_maintenance().load());

  auto binding =
      runtime()->with_store([&](core::Store& store) { return core::engine_binding(store.connection(), first->id); });
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ(**binding, (core::EngineBinding{first->id, "forked-1", "codex-cli 0.164.0", first->id}));
  auto copied = thread_forks::thread_directories(*runtime(), first->id);
  ASSERT_TRUE(copied) << copied.error();
  // If both paths were the same folder, the comparison below would compare the files with
  // themselves.
  EXPECT_NE(*copied, source);
  for (const char* name : {"strategy.py", "notes/plan.md"}) {
    // Opened as binary and read to the end, so the NUL in plan.md is compared too. A file missing
    // from the copy reads as empty and differs from its source.
    std::ifstream a(source / name, std::ios::binary), b(*copied / name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}))
        << name;
  }
  // The fork's engine thread works in the copy's folder.
  EXPECT_NE(received_line("thread/fork").find(copied->filename().string()), std::string::npos);

  // Changes the script alone. The requests of the first copy remain in the records, so
  // received_line would still return the earlier fork.
  rewrite(fork_scenario(forks_to("forked-2")));
  auto second = copy(parent);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->title, "研究一下 副本2");
  for (const auto& name : conversation_folders()) EXPECT_FALSE(name.starts_with("fork-")) << name;
  EXPECT_EQ(running_fake_engines(), 0);
}

TEST_F(ThreadForkEngine, ALinkALimitOrAFailingForkLeaveNoFolderAndNoThread) {
  const std::string parent = bound_parent("codex-cli 0.164.0");
  const fs::path source = *thread_forks::thread_directories(*runtime(), parent);
  // The state before the first attempt; after each refusal below the listing has to equal it.
  const auto folders = conversation_folders();
  const auto count = threads();

  use(fork_scenario(forks_to("forked-1")));
  // The link sits in a subfolder, so a look at the top level would miss it. The empty log shows
  // that it is found before an engine starts.
  fs::create_directory_symlink("/etc", source / "notes" / "etc");
  EXPECT_EQ(copy(parent).error(), "工作目录包含链接，无法安全创建副本");
  EXPECT_TRUE(scenario_->log().empty());
  // The obstacle is removed again, so the next refusal has a cause of its own.
  fs::remove(source / "notes" / "etc");
  EXPECT_EQ(conversation_folders(), folders);

  {
    // The inner block closes the stream, so that the file exists and is no longer open when it is
    // resized.
    std::ofstream big(source / "big.bin");
  }
  // One byte over the limit: 512 * 1024 * 1024 is 536870912. Resizing sets the length without
  // writing that much data.
  fs::resize_file(source / "big.bin", 536870913);
  EXPECT_EQ(copy(parent).error(), "工作目录超过副本上限（10000 项或 512 MB）");
  EXPECT_TRUE(scenario_->log().empty());
  fs::remove(source / "big.bin");
  EXPECT_EQ(conversation_folders(), folders);

  // This time the engine starts and refuses the fork itself, and the folder listing and the thread
  // count must still be as before.
  rewrite(fork_scenario(json::array({{{"error", {{"code", -32000}, {"message", "fork refused"}}}}})));
  EXPECT_EQ(copy(parent).error(), "原会话上下文无法分叉，原记录保持不变");
  EXPECT_EQ(conversation_folders(), folders);
  EXPECT_EQ(threads(), count);
  EXPECT_FALSE(runtime()->memory_maintenance().load());
  EXPECT_EQ(running_fake_engines(), 0);
}

TEST_F(ThreadForkEngine, ProjectCopiesShareTheirFoldersAndCopiesWithoutEngineContextAreRefusedOrStoreOnly) {
  profiles_testing::TempDir project;
  std::ofstream(project.path() / "main.py") << "x = 1\n";
  auto workspace = runtime()->with_store(
      [&](core::Store& store) { return core::save_workspace_project(store, std::nullopt, "项目", {project.path()}); });
  ASSERT_TRUE(workspace) << workspace.error().display();
  core::ComposerRequest request = runtime_testing::new_thread_request();
  request.workspace_id = *workspace;
  auto created = runtime()->with_store([&](core::Store& store) {
    return core::accept_submission(store, request, core::ModelProfile{"m", "kestrova", "", "", "v"});
  });
  ASSERT_TRUE(created) << created.error().display();
  const core::Run run = created->run;
  ASSERT_TRUE(runtime()->with_store([&](core::Store& store) -> core::StoreResult<void> {
    auto finished = core::finish_run(store, run.id, core::RunStatus::succeeded, std::nullopt);
    if (!finished) return std::unexpected(finished.error());
    // Finished and bound by hand, as bound_parent does, but without writing files, since this
    // thread works in the project's folder.
    auto bound = store.connection().execute("INSERT INTO engine_bindings VALUES(?1,'p-engine','codex-cli 0.164.0',?1)",
                                            run.thread_id);
    if (!bound) return std::unexpected(bound.error());
    return {};
  }));
  use(fork_scenario(forks_to("forked-project")));
  // Taken after the parent exists, so an unchanged list means that the copy added no conversation
  // folder.
  const auto folders = conversation_folders();
  auto copied = copy(run.thread_id);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->workspace_id, *workspace);
  auto shared = thread_forks::thread_directories(*runtime(), copied->id);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(fs::canonical(*shared), fs::canonical(project.path()));
  EXPECT_EQ(conversation_folders(), folders);
  // main.py is still the single entry, so nothing was duplicated inside the shared folder either.
  EXPECT_EQ(std::distance(fs::directory_iterator(project.path()), fs::directory_iterator()), 1);

  // Runs without a binding cannot be continued; no runs and no binding is a
  // copy of the store alone; an unknown engine version is refused.
  const std::string unbound = bound_parent("", false);
  EXPECT_EQ(copy(unbound).error(), "原会话没有可恢复的模型上下文，无法创建可续聊副本");
  auto empty = runtime()->with_store(
      [](core::Store& store) { return core::create_thread(store.connection(), "workspace-default"); });
  ASSERT_TRUE(empty);
  rewrite(json::object());
  // rewrite keeps the log of the project copy, so its size is compared instead of expecting it to
  // be empty.
  const auto log_before = scenario_->log().size();
  auto store_only = copy(*empty);
  ASSERT_TRUE(store_only) << store_only.error();
  EXPECT_EQ(scenario_->log().size(), log_before);
  auto no_binding =
      runtime()->with_store([&](core::Store& store) { return core::engine_binding(store.connection(), store_only->id); });
  ASSERT_TRUE(no_binding);
  EXPECT_FALSE(*no_binding);
  // Version 0.1.0 is refused outright, unlike 0.160.0 above, which is resumed and then forked.
  const std::string foreign = bound_parent("codex-cli 0.1.0");
  EXPECT_EQ(copy(foreign).error(), "原会话引擎版本不同，无法创建副本");

  // While a run is active anywhere, or the application closes, nothing is copied.
  core::Run active = fixture_.queue_run(std::nullopt);
  EXPECT_EQ(copy(*empty).error(), "请等待当前执行结束后创建副本");
  // The run is ended before the runtime closes, so the second refusal, which has the same text, is
  // due to the closing alone.
  fixture_.end_run(active);
  runtime()->set_closing();
  EXPECT_EQ(copy(*empty).error(), "请等待当前执行结束后创建副本");
  EXPECT_EQ(running_fake_engines(), 0);
}

}  // namespace
}  // namespace kestrova::runtime
