#include "kestrova/runtime/services/terminals.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "engine_runtime_fixture.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/platform/file_modes.hpp"
#include "kestrova/test_support/fake_engine.hpp"
#include "kestrova/test_support/real_engine.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runtime_testing;

TEST(TerminalBufferTest, PushOutputKeepsAMebibyteAndAlwaysTheNewestPiece) {
  TerminalOutputState state;
  terminals::push_output(state, std::string(600000, 'a'));
  EXPECT_EQ(state.status, "running");
  terminals::push_output(state, std::string(448576, 'b'));  // exactly 1 MiB: both kept
  EXPECT_EQ(state.chunks.size(), 2u);
  terminals::push_output(state, "c");
  ASSERT_EQ(state.chunks.size(), 2u);
  EXPECT_EQ(state.chunks.front().sequence, 2u);
  terminals::push_output(state, std::string(2 * 1048576, 'd'));  // alone over the limit: kept alone
  ASSERT_EQ(state.chunks.size(), 1u);
  EXPECT_EQ(state.chunks.front().sequence, 4u);
  EXPECT_EQ(state.buffered_bytes, 2u * 1048576u);
  EXPECT_EQ(state.last_sequence, 4u);
}

TEST(TerminalBufferTest, Sizes) {
  EXPECT_TRUE(terminals::validate_size(2, 1));
  EXPECT_TRUE(terminals::validate_size(500, 300));
  for (auto [cols, rows] : {std::pair<int, int>{1, 24}, {501, 24}, {80, 0}, {80, 301}}) {
    EXPECT_EQ(terminals::validate_size(cols, rows).error(), terminals::kInvalidSize);
  }
}

// A busy machine as the looks at a terminal meet it: a long process table
// (`idle` sleeping processes) and every thread of this process moved onto
// one processor that `hogs` child processes keep busy, so that each look at
// the table takes a long while. The processes started before (an engine and
// its shell) keep the processors they had. Undone at the end.
class CrowdedProcessor {
 public:
  explicit CrowdedProcessor(int idle = 1000, int hogs = 3) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    // The sleepers in a group of their own, which the end kills as one.
    const std::string script = "i=0; while [ $i -lt " + std::to_string(idle) +
                               " ]; do sleep 60 & i=$((i+1)); done; echo ready; wait";
    sleepers_ = ::fork();
    if (sleepers_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(ready[1], 1);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    if (sleepers_ > 0) ::setpgid(sleepers_, sleepers_);
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(ready[0]);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
    if (cpu == CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    for (int i = 0; i < hogs; ++i) {
      const pid_t hog = ::fork();
      if (hog == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() == 1) ::_exit(1);
        ::sched_setaffinity(0, sizeof one, &one);
        [[maybe_unused]] volatile unsigned spin = 0;
        for (;;) spin = 0;
      }
      if (hog > 0) hogs_.push_back(hog);
    }
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      const pid_t thread = std::stoi(entry.path().filename().string());
      cpu_set_t before;
      if (::sched_getaffinity(thread, sizeof before, &before) != 0) continue;
      if (::sched_setaffinity(thread, sizeof one, &one) == 0) threads_.emplace_back(thread, before);
    }
  }
  ~CrowdedProcessor() {
    for (auto& [thread, before] : threads_) ::sched_setaffinity(thread, sizeof before, &before);
    for (pid_t hog : hogs_) ::kill(hog, SIGKILL);
    for (pid_t hog : hogs_) ::waitpid(hog, nullptr, 0);
    if (sleepers_ > 0) {
      ::kill(-sleepers_, SIGKILL);
      ::waitpid(sleepers_, nullptr, 0);
    }
  }
  CrowdedProcessor(const CrowdedProcessor&) = delete;
  CrowdedProcessor& operator=(const CrowdedProcessor&) = delete;

 private:
  pid_t sleepers_ = -1;
  std::vector<pid_t> hogs_;
  std::vector<std::pair<pid_t, cpu_set_t>> threads_;
};

class TerminalsTest : public EngineRuntimeTest {
 protected:
  void open(fs::path program, const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    open_with_engine(std::move(program), environment,
                     {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy", "CODEX_HOME",
                      "CODEX_SQLITE_HOME"});
  }
  bool open_real() {
    const fs::path engine = test_support::real_engine_binary();
    if (!fs::exists(engine)) return false;
    open(engine);
    return true;
  }
  TextResult<std::string> start(std::vector<std::string> command) {
    return loop.run(terminals::start(runtime, std::move(command), dir.path(), 80, 24));
  }
  TerminalOutput read(const std::string& id, std::uint64_t after = 0) {
    auto output = loop.run(terminals::read(runtime->terminals(), id, after));
    EXPECT_TRUE(output) << output.error();
    return output ? *output : TerminalOutput{};
  }
  static std::string text_of(const TerminalOutput& output) {
    std::string text;
    for (const auto& chunk : output.chunks) text += base::base64_decode(chunk.data).value_or("");
    return text;
  }
  // Polls until the decoded output holds `needle`, at most 20 seconds.
  bool wait_for_text(const std::string& id, const std::string& needle) {
    for (int i = 0; i < 2000; ++i) {
      if (text_of(read(id)).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool wait_for_status(const std::string& id, const std::string& status) {
    for (int i = 0; i < 2000; ++i) {
      if (read(id).status == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void write(const std::string& id, std::string text) {
    auto written = loop.run(terminals::write(runtime->terminals(), id, std::move(text)));
    ASSERT_TRUE(written) << written.error();
  }
};

TEST_F(TerminalsTest, BashOnTheRealEngine) {
  if (!open_real()) GTEST_SKIP() << "the engine is not installed";
  auto id = start({"/bin/bash", "--norc", "--noprofile"});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u);
  write(*id, "echo round-$((6*7))-trip\n");
  ASSERT_TRUE(wait_for_text(*id, "round-42-trip"));
  auto first = read(*id);
  EXPECT_EQ(first.status, "running");
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(first.truncated);
  for (std::size_t i = 0; i < first.chunks.size(); ++i) EXPECT_EQ(first.chunks[i].sequence, i + 1);
  EXPECT_TRUE(base::json::to_string(first).starts_with(R"({"id":")"));

  // 3 MiB of output: the oldest pieces are dropped, a read after them says so.
  write(*id, "head -c 3145728 /dev/zero | tr '\\0' a; echo; echo big-$((1+1))-done\n");
  ASSERT_TRUE(wait_for_text(*id, "big-2-done"));
  auto after_big = read(*id);
  EXPECT_TRUE(after_big.truncated);
  EXPECT_GT(after_big.chunks.front().sequence, 1u);
  auto latest = read(*id, after_big.chunks.back().sequence);
  EXPECT_TRUE(latest.chunks.empty());
  EXPECT_FALSE(latest.truncated);

  std::string longest = "#" + std::string(65534, 'x') + "\n";
  write(*id, longest);
  EXPECT_EQ(loop.run(terminals::write(runtime->terminals(), *id, longest + "x")).error(), terminals::kInputTooLong);
  ASSERT_TRUE(loop.run(terminals::resize(runtime->terminals(), *id, 100, 30)));
  EXPECT_EQ(loop.run(terminals::resize(runtime->terminals(), *id, 1, 30)).error(), terminals::kInvalidSize);

  write(*id, "exit 3\n");
  ASSERT_TRUE(wait_for_status(*id, "exited"));
  auto ended = read(*id);
  EXPECT_FALSE(ended.error);
  EXPECT_TRUE(text_of(ended).find("big-2-done") != std::string::npos);
  EXPECT_FALSE(loop.run(terminals::any_active(runtime->terminals())));

  ASSERT_TRUE(loop.run(terminals::close(runtime->terminals(), *id)));
  ASSERT_TRUE(loop.run(terminals::close(runtime->terminals(), *id)));
  EXPECT_EQ(loop.run(terminals::read(runtime->terminals(), *id, 0)).error(), terminals::kClosed);
  EXPECT_EQ(loop.run(terminals::write(runtime->terminals(), *id, "x")).error(), terminals::kClosed);
}

// The desktop creates with a private mask; the shell of a terminal is the user's and keeps the mask
// the desktop was started with (a common one and a group-writable one), while what the terminal's
// engine stores in the data root stays its owner's alone. The mask is taken
// once per process, so each mask needs a test process of its own (as CTest runs them).
class TerminalUserMaskTest : public TerminalsTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(TerminalUserMaskTest, FilesMadeInTheShellGetTheUsersModes) {
  const unsigned user = GetParam();
  ::umask(static_cast<mode_t>(user));
  platform::make_created_files_private();
  if (platform::user_creation_mask() != user) GTEST_SKIP() << "another mask was taken first in this process";
  if (!open_real()) GTEST_SKIP() << "the engine is not installed";
  const fs::path project = dir.path() / "project";
  fs::create_directory(project);
  auto id = start({"/bin/bash", "--norc", "--noprofile"});
  ASSERT_TRUE(id) << id.error();
  write(*id, "cd " + project.string() + " && touch made.txt && mkdir made-dir && echo mask-$(umask)-end\n");
  char expected[16];
  std::snprintf(expected, sizeof expected, "mask-%04o-end", user);
  ASSERT_TRUE(wait_for_text(*id, "mask-0")) << text_of(read(*id));  // the answer, not the typed line
  EXPECT_NE(text_of(read(*id)).find(expected), std::string::npos) << text_of(read(*id));
  const auto mode = [](const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()); };
  EXPECT_EQ(mode(project / "made.txt"), 0666u & ~user);
  EXPECT_EQ(mode(project / "made-dir"), 0777u & ~user);
  // What the engine made in the data root (its home, its databases): its owner's alone.
  EXPECT_FALSE(fs::is_empty(runtime->config().temp_dir / "terminals"));
  EXPECT_EQ(loose_entries(dir.path() / "profile"), std::vector<std::string>{});
  write(*id, "exit\n");
  ASSERT_TRUE(wait_for_status(*id, "exited"));
}

INSTANTIATE_TEST_SUITE_P(Masks, TerminalUserMaskTest, ::testing::Values(022u, 002u),
                         [](const auto& info) { return info.param == 022u ? "Common" : "GroupWritable"; });

// A paste reaches a bash that asked for bracketed pastes as it would from a
// front end that did not clean it: an end marker and controls inside, over two
// writes. Nothing of it runs, and the control keys typed after it still reach
// the shell: Ctrl+A and Ctrl+K clear the pasted line. (Not Ctrl+C: its signal
// comes whenever bash gets to it, and a bash busy redrawing the paste puts the
// line back after it, to run with the next Enter.)
TEST_F(TerminalsTest, APasteCannotEndItselfEarlyNorCarryControlsAndTypedKeysPass) {
  if (!open_real()) GTEST_SKIP() << "the engine is not installed";
  auto id = start({"/bin/bash", "--norc", "--noprofile"});
  ASSERT_TRUE(id) << id.error();
  write(*id, "bind 'set enable-bracketed-paste on'; echo ready-$((1+1))\r");
  ASSERT_TRUE(wait_for_text(*id, "ready-2\r\n"));
  // The prompt after the command, not the first one: a paste that comes while
  // the command still runs is typed ahead, outside any paste.
  ASSERT_TRUE(eventually([&] {
    const std::string text = text_of(read(*id));
    const auto ready = text.find("ready-2\r\n");
    return ready != std::string::npos && text.find("\x1b[?2004h", ready) != std::string::npos;
  })) << "bash did not ask for bracketed pastes at its next prompt";
  const fs::path one = dir.path() / "injected-one";
  const fs::path two = dir.path() / "injected-two";
  write(*id, "\x1b[200~echo harmless\x1b[201~; touch " + one.string() + "\r");
  write(*id, "ls\x03\x04 -l; touch " + two.string() + "\x1b[201~\r\x1b[201~");
  // On the screen as one paste, unless a part of it ran.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(one) || text_of(read(*id)).find("harmless[201~; touch ") != std::string::npos;
  }));
  ASSERT_FALSE(fs::exists(one)) << "the paste ended early and the rest ran";
  write(*id, "\x01\x0b");
  write(*id, "echo done-$((2+3))\r");
  ASSERT_TRUE(wait_for_text(*id, "done-5\r\n"));
  EXPECT_FALSE(fs::exists(one)) << text_of(read(*id));
  EXPECT_FALSE(fs::exists(two));
  EXPECT_NE(text_of(read(*id)).find("ls -l; touch "), std::string::npos) << text_of(read(*id));
}

TEST_F(TerminalsTest, ActivityFromTheMarkerAndTheProcessTreeAndNothingLeftAfterShutdown) {
  if (!open_real()) GTEST_SKIP() << "the engine is not installed";
  auto id = start({"/bin/bash", "--norc", "--noprofile"});
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(loop.run(terminals::any_active(runtime->terminals())));
  // The marker in the middle of a command line, as a program may print it.
  write(*id, "echo shell-pid-$$-end; printf '\\033]0;kestrova-idle-%s\\007' " + *id + "; sleep 3; echo slept-$((2+3))\n");
  ASSERT_TRUE(wait_for_text(*id, "-end"));
  auto terminal = loop.run(terminals::lock(runtime->terminals(), *id));
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock((*terminal)->activity_mutex);
    return !(*terminal)->activity.busy;
  }));
  // The marker was seen, but the sleep runs: busy from the process tree.
  auto busy = loop.run(terminals::any_busy(runtime->terminals()));
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_TRUE(*busy);
  ASSERT_TRUE(wait_for_text(*id, "slept-5"));
  bool idle = false;
  for (int i = 0; i < 200 && !idle; ++i) {
    auto now = loop.run(terminals::any_busy(runtime->terminals()));
    ASSERT_TRUE(now) << now.error();
    idle = !*now;
    if (!idle) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(idle);

  auto text = text_of(read(*id));
  auto at = text.rfind("shell-pid-");  // the first is the echoed input
  ASSERT_NE(at, std::string::npos);
  const pid_t shell = std::stoi(text.substr(at + 10));
  const pid_t engine = static_cast<pid_t>((*terminal)->engine->process_id());
  terminal->reset();
  loop.run(terminals::shutdown_all(runtime->terminals()));
  EXPECT_EQ(loop.run(terminals::count(runtime->terminals())), 0u);
  // Gone, or a zombie waiting for a parent that does not reap.
  auto gone = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  for (int i = 0; i < 1000 && !(gone(shell) && gone(engine)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(shell));
  EXPECT_TRUE(gone(engine));
}

// The shells this platform starts, on the real engine's pseudo-terminal, with
// the user's own start-up files in HOME: at the prompt idle, busy while a
// typed command runs, idle again once it is interrupted.
TEST_F(TerminalsTest, AShellAtItsPromptIsIdleAndBusyWhileACommandRuns) {
  const fs::path engine = test_support::real_engine_binary();
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not installed";
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  // The user's files set a prompt command of their own (which the hook
  // keeps) and a variable that shows they were read.
  std::ofstream(home / ".bashrc") << "PROMPT_COMMAND='history -a'\nexport FROM_RC=rc\nPS1='mine> '\n";
  std::ofstream(home / ".bash_profile") << "export FROM_RC=profile\n";
  // zsh's: a hook list of the user's own, emptied, and a map that stays.
  std::ofstream(home / ".zshenv") << "typeset -A kept\nkept[rc]=zsh\n";
  std::ofstream(home / ".zshrc") << "precmd_functions=()\nFROM_RC=$kept[rc]\nPS1='z> '\n";
  fs::create_directories(home / ".config" / "fish");
  std::ofstream(home / ".config" / "fish" / "config.fish") << "set -gx FROM_RC fish\n";
  open(engine, {{"HOME", home.string()}});
  struct Row {
    std::vector<std::string> command;
    std::string read;  // what $FROM_RC shows
  };
  std::vector<Row> rows = {
      {{"/bin/bash"}, "rc"},                        // the login shell as the settings start it
      {{"/bin/bash", "--login", "-i"}, "profile"},  // "git_bash"
      {{"/bin/sh"}, ""},                            // no hook: the process tree alone
  };
  // Login shells this machine may not have.
  for (const Row& row : std::vector<Row>{{{"/usr/bin/zsh"}, "zsh"}, {{"/usr/bin/zsh", "-l"}, "zsh"},
                                         {{"/usr/bin/fish"}, "fish"}}) {
    if (fs::exists(row.command.front())) rows.push_back(row);
  }
  auto busy = [&] {
    auto now = loop.run(terminals::any_busy(runtime->terminals()));
    EXPECT_TRUE(now) << now.error();
    return now.value_or(true);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command.front() + (row.command.size() > 1 ? " " + row.command[1] : ""));
    auto id = start(row.command);
    ASSERT_TRUE(id) << id.error();
    write(*id, "echo from-$FROM_RC-ok\r");
    ASSERT_TRUE(wait_for_text(*id, "from-" + row.read + "-ok\r\n"));
    ASSERT_TRUE(eventually([&] { return !busy(); }));
    // The command says it runs once it is the terminal's foreground job (a
    // Ctrl+C before that reaches the shell, not the command).
    write(*id, "sh -c 'echo sleeping-now; exec sleep 30'\r");
    ASSERT_TRUE(wait_for_text(*id, "sleeping-now\r\n"));
    ASSERT_TRUE(eventually(busy));
    write(*id, "\x03");
    EXPECT_TRUE(eventually([&] { return !busy(); })) << text_of(read(*id));
    ASSERT_TRUE(loop.run(terminals::close(runtime->terminals(), *id)));
  }
}

// A loop of programs too short to be seen running, in a bash with its hook
// (also a login bash), in one that lost it by `exec bash`, and in sh (also
// a loop of sleeps, and that on a crowded processor): busy at every look
// while it runs (no grace: the judgement alone), idle at the prompt once it
// ends.
TEST_F(TerminalsTest, ALoopOfShortProgramsIsBusyAtEveryLookAndIdleOnceItEnds) {
  const fs::path engine = test_support::real_engine_binary();
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not installed";
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  std::ofstream(home / ".bashrc") << "PS1='mine> '\n";
  open(engine, {{"HOME", home.string()}});
  struct Row {
    std::vector<std::string> command;
    std::string before;  // typed first
    std::string loop;    // runs until the file "stop" exists
    bool crowded = false;  // looked at from a busy processor
  };
  const std::string stop = (dir.path() / "stop").string();
  const std::string programs = "until [ -e " + stop + " ]; do /bin/true; done";
  const std::string sleeps = "until [ -e " + stop + " ]; do sleep 0.1; done";
  const std::string short_sleeps = "until [ -e " + stop + " ]; do sleep 0.02; done";
  const std::vector<Row> rows = {
      {{"/bin/bash"}, "", programs},
      {{"/bin/bash", "--login", "-i"}, "", programs},  // the hook loaded at the first prompt
      {{"/bin/bash"}, "exec bash\r", programs},
      {{"/bin/sh"}, "", programs},
      {{"/bin/sh"}, "", sleeps},
      // Looked at from a crowded processor, where a look takes long and a
      // sleep may end and the next start while the process table is read:
      // each single look finds it busy.
      {{"/bin/sh"}, "", short_sleeps, true},
  };
  auto busy = [&] {
    auto now = loop.run(terminals::any_busy(runtime->terminals()));
    EXPECT_TRUE(now) << now.error();
    return now.value_or(true);
  };
  // A single look, the first that any_busy takes: not busy when it found
  // the shell quiet.
  auto one_look = [&](const std::string& id) {
    auto terminal = loop.run(terminals::lock(runtime->terminals(), id));
    EXPECT_TRUE(terminal);
    if (!terminal) return true;
    std::lock_guard lock((*terminal)->activity_mutex);
    auto now = terminal_activity::is_busy((*terminal)->activity, *(*terminal)->engine);
    EXPECT_TRUE(now) << now.error();
    return now && now->value_or(false);
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command.front() + " " + row.before + row.loop);
    fs::remove(stop);
    auto id = start(row.command);
    ASSERT_TRUE(id) << id.error();
    {
      auto terminal = loop.run(terminals::lock(runtime->terminals(), *id));
      ASSERT_TRUE(terminal);
      std::lock_guard lock((*terminal)->activity_mutex);
      (*terminal)->activity.grace = 0ms;
    }
    if (!row.before.empty()) write(*id, row.before);
    const std::string label = "round-" + std::to_string(++round);
    write(*id, "echo " + label + "-$((1+1))-ready\r");
    ASSERT_TRUE(wait_for_text(*id, label + "-2-ready\r\n"));
    ASSERT_TRUE(eventually([&] { return !busy(); })) << text_of(read(*id));
    write(*id, "echo " + label + "-$((2+2))-loop; " + row.loop + "; echo " + label + "-$((3+3))-ended\r");
    ASSERT_TRUE(wait_for_text(*id, label + "-4-loop\r\n"));
    int idle = 0;
    const int looks = row.crowded ? 30 : 150;
    {
      std::optional<CrowdedProcessor> crowded;
      if (row.crowded) crowded.emplace();
      for (int look = 0; look < looks; ++look) {
        idle += (row.crowded ? one_look(*id) : busy()) ? 0 : 1;
        std::this_thread::sleep_for(5ms);
      }
    }
    EXPECT_EQ(idle, 0) << "idle at " << idle << " of " << looks << " looks";
    std::ofstream(stop).flush();
    ASSERT_TRUE(wait_for_text(*id, label + "-6-ended\r\n"));
    EXPECT_TRUE(eventually([&] { return !busy(); })) << text_of(read(*id));
    ASSERT_TRUE(loop.run(terminals::close(runtime->terminals(), *id)));
  }
}

TEST_F(TerminalsTest, FakeEngineFailuresAndTheLimit) {
  json scenario_json = {{"rules",
                         {{{"method", "initialize"},
                           {"times", 1},
                           {"home", "never-matches"},
                           {"steps", {{{"reply", json::object()}}}}},
                          {{"method", "command/exec"}, {"steps", {{{"sleep_ms", 100}}, {{"exit", 1}}}}}}}};
  test_support::FakeEngineScenario scenario(scenario_json);
  open(test_support::fake_engine_path(), scenario.environment());
  EXPECT_EQ(start({}).error(), terminals::kEmptyCommand);
  EXPECT_EQ(loop.run(terminals::start(runtime, {"/bin/sh"}, dir.path(), 1, 1)).error(), terminals::kInvalidSize);

  // The engine exits while the shell runs.
  auto id = start({"/bin/sh"});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(wait_for_status(*id, "failed"));
  EXPECT_EQ(read(*id).error, terminals::kDisconnected);

  for (int i = 1; i < 8; ++i) ASSERT_TRUE(start({"/bin/sh"})) << i;
  auto starts = [&] {
    std::size_t n = 0;
    for (const auto& entry : scenario.log()) n += entry["event"] == "start" && entry.dump().find("app-server") != std::string::npos;
    return n;
  };
  const std::size_t before = starts();
  EXPECT_EQ(start({"/bin/sh"}).error(), terminals::kTooMany);
  EXPECT_EQ(starts(), before);
  loop.run(terminals::shutdown_all(runtime->terminals()));
  runtime->set_closing();
  EXPECT_EQ(start({"/bin/sh"}).error(), terminals::kClosing);
}

TEST_F(TerminalsTest, AFailedInitializeRegistersNothing) {
  json scenario_json = {
      {"rules", {{{"method", "initialize"}, {"steps", {{{"error", {{"code", -32000}, {"message", "no init"}}}}}}}}}};
  test_support::FakeEngineScenario scenario(scenario_json);
  open(test_support::fake_engine_path(), scenario.environment());
  auto id = start({"/bin/sh"});
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().find("no init"), std::string::npos) << id.error();
  EXPECT_EQ(loop.run(terminals::count(runtime->terminals())), 0u);
}

}  // namespace
}  // namespace kestrova::runtime
