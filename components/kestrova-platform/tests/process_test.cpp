/*
 * Starts real shells and programs through spawn_process and checks what comes back in pipes,
 * files, exit statuses and the process table. The usual path is to fill in SpawnOptions, spawn,
 * feed or close stdin, read the output to its end and then wait for the status. Output from pipes
 * is read before waiting, since a child stuck on a full pipe would not exit; output in files is
 * read after waiting, when it is complete. The last test watches a running child from outside
 * instead, through look_at_process.
 */
#include "kestrova/platform/process.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kestrova/platform/process_snapshot.hpp"

namespace kestrova::platform {
namespace {

// Reads until every write end of the pipe is closed, so it blocks as long as any process still
// holds one. A read error other than an interruption also ends it, with the text received so far.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before data arrives; that is not the end of the stream.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The whole script travels as a single argument after -c, so the shell alone interprets its quotes
// and spaces.
SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", std::move(script)};
  return options;
}

TEST(Process, ThreePipesCarryTheStreams) {
  auto spawned = spawn_process(shell("read line; echo \"out:$line\"; echo err >&2; exit 3"));
  ASSERT_TRUE(spawned) << spawned.error().message();
  ASSERT_EQ(::write(spawned->pipes.stdin_fd.get(), "hi\n", 3), 3);
  spawned->pipes.stdin_fd.reset();
  // Reading one stream to its end before the other works because the script writes only a few
  // bytes. A child that filled the stderr pipe meanwhile would block and never close stdout.
  EXPECT_EQ(read_all(spawned->pipes.stdout_fd.get()), "out:hi\n");
  EXPECT_EQ(read_all(spawned->pipes.stderr_fd.get()), "err\n");
  auto status = spawned->process.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  // Once reaped, waiting again answers the same status.
  EXPECT_EQ(spawned->process.try_wait().value()->code, 3);
}

TEST(Process, EnvironmentIsBuiltFromItsBase) {
  // The form ${NAME-unset} prints the word unset only for a variable that does not exist; an empty
  // one would print nothing. That is how a removed variable is told from an emptied one.
  auto options = shell("echo \"${KEEP-unset} ${DROP-unset} ${ADDED-unset}\"; env | wc -l");
  options.environment = Environment::empty();
  // Starting from an empty environment, the shell needs this to find env and wc.
  options.environment.set("PATH", "/usr/bin:/bin");
  options.environment.set("KEEP", "k");
  options.environment.set("DROP", "d");
  options.environment.remove("DROP");
  // The value contains an equals sign itself: only the first one in ADDED=a=b separates name from
  // value.
  options.environment.set("ADDED", "a=b");
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned);
  spawned->pipes.stdin_fd.reset();
  std::string out = read_all(spawned->pipes.stdout_fd.get());
  // sh adds PWD (and may add SHLVL and _) to what it was given.
  EXPECT_EQ(out.substr(0, out.find('\n')), "k unset a=b");

  ::setenv("KESTROVA_PROCESS_TEST", "inherited", 1);
  // The variable was set just above, so the environment is read at the call and not from an
  // earlier copy.
  EXPECT_EQ(Environment::inherit().get("KESTROVA_PROCESS_TEST"), "inherited");
}

TEST(Process, WorkingDirectoryAndFailures) {
  auto options = shell("pwd");
  options.working_directory = "/usr";
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned);
  // Nothing waits for this child explicitly; its handle reaps it when the test ends.
  EXPECT_EQ(read_all(spawned->pipes.stdout_fd.get()), "/usr\n");

  SpawnOptions missing;
  missing.program = "/nonexistent/kestrova-engine";
  auto failed = spawn_process(missing);
  ASSERT_FALSE(failed);
  // The failure to start the program arrives as the error of the spawn itself, not as an exit
  // status of a child to be waited for.
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);

  // The program is valid, so only the folder can make this spawn fail.
  SpawnOptions bad_dir = shell("true");
  bad_dir.working_directory = "/nonexistent-directory";
  ASSERT_FALSE(spawn_process(bad_dir));

  SpawnOptions not_on_path;
  // Without a slash the name is searched for on PATH, a different way to fail than the absolute
  // path above.
  not_on_path.program = "kestrova-no-such-program";
  ASSERT_FALSE(spawn_process(not_on_path));
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  // Declared outside the block, because the number is checked after the handle has been destroyed.
  pid_t pid;
  {
    // exec turns the shell into the sleep, so the process that gets killed is the sleep itself and
    // no grandchild stays behind.
    auto spawned = spawn_process(shell("exec sleep 30"));
    ASSERT_TRUE(spawned);
    pid = spawned->process.pid();
    // Two layers: the outer result says the query worked, the inner optional is empty while the
    // child still runs.
    EXPECT_FALSE(spawned->process.try_wait().value());
  }
  // Signal 0 sends nothing and only asks whether the process exists. A zombie would still count as
  // existing, so a failure shows that the child was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no zombie left
}

TEST(Process, KillEndsTheChildWithSigkill) {
  auto spawned = spawn_process(shell("exec sleep 30"));
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->process.kill());
  auto status = spawned->process.wait();
  ASSERT_TRUE(status);
  // A child ended by a signal has no exit code; the signal is reported in its own field.
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(spawned->process.kill());  // already ended: nothing to do
}

TEST(Process, FilesTakeThePlaceOfPipes) {
  char pattern[] = "/tmp/kestrova-process-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ofstream(dir / "input", std::ios::binary) << "hi\n";
  // These 24 bytes are longer than the 7 of the new output. Without truncation, 17 old bytes would
  // remain after it and the comparison below would fail.
  std::ofstream(dir / "output", std::ios::binary) << "an older, longer content";

  SpawnOptions options = shell("read line; echo \"out:$line\"; echo err >&2");
  options.stdin_file = dir / "input";
  options.stdout_file = dir / "output";
  options.stderr_file = dir / "errors";
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned) << spawned.error().message();
  // A stream tied to a file has no pipe, so the caller's end is left invalid.
  EXPECT_FALSE(spawned->pipes.stdin_fd.valid());
  EXPECT_FALSE(spawned->pipes.stdout_fd.valid());
  EXPECT_FALSE(spawned->pipes.stderr_fd.valid());
  // A file gives no end-of-stream signal as a pipe does, so the child must have ended before its
  // output is compared.
  ASSERT_TRUE(spawned->process.wait()->success());
  EXPECT_EQ(slurp(dir / "output"), "out:hi\n");  // truncated first
  EXPECT_EQ(slurp(dir / "errors"), "err\n");

  // Mixed: a file for one stream, pipes for the others.
  SpawnOptions mixed = shell("echo to-pipe; echo to-file >&2");
  // The file still holds err from the first run, so the exact match below shows that stderr files
  // are truncated as well.
  mixed.stderr_file = dir / "errors";
  auto both = spawn_process(mixed);
  ASSERT_TRUE(both);
  EXPECT_EQ(read_all(both->pipes.stdout_fd.get()), "to-pipe\n");
  ASSERT_TRUE(both->process.wait());
  EXPECT_EQ(slurp(dir / "errors"), "to-file\n");

  // A missing input file fails before the child starts.
  SpawnOptions missing = shell("exit 0");
  missing.stdin_file = dir / "absent";
  auto refused = spawn_process(missing);
  ASSERT_FALSE(refused);
  // The error of opening the input reaches the caller unchanged.
  EXPECT_EQ(refused.error(), std::errc::no_such_file_or_directory);
  std::filesystem::remove_all(dir);
}

TEST(Process, BorrowedDescriptorsAppendAndStayTheCallers) {
  char pattern[] = "/tmp/kestrova-process-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::filesystem::path log = dir / "log";
  std::ofstream(log, std::ios::binary) << "earlier\n";
  // With O_APPEND the kernel moves to the end of the file before each write, so the parent and
  // both children never overwrite one another. O_CLOEXEC keeps this descriptor number itself from
  // surviving into an executed program.
  UniqueFd appending(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(appending.valid());

  // Both streams of two children go to the one file, each write at its end;
  // a file named for the same stream gives way to the descriptor.
  for (const char* word : {"first", "second"}) {
    SpawnOptions options = shell(std::string("echo out-") + word + "; echo err-" + word + " >&2");
    // Must not even be created: the descriptor wins before the file is opened, as the check after
    // the loop shows.
    options.stdout_file = dir / "not-used";
    options.stdout_descriptor = appending.get();
    options.stderr_descriptor = appending.get();
    auto spawned = spawn_process(options);
    ASSERT_TRUE(spawned) << spawned.error().message();
    EXPECT_FALSE(spawned->pipes.stdout_fd.valid());
    EXPECT_FALSE(spawned->pipes.stderr_fd.valid());
    // Waiting within each round fixes the order of the lines, so the first child's two come before
    // the second child's.
    ASSERT_TRUE(spawned->process.wait()->success());
  }
  // Spawning and reaping children must leave the borrowed descriptor open, since the caller owns
  // it.
  ASSERT_EQ(::write(appending.get(), "own\n", 4), 4);  // still open, still appending
  std::ifstream in(log, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "earlier\nout-first\nerr-first\nout-second\nerr-second\nown\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "not-used"));

  SpawnOptions closed = shell("exit 0");
  // A number not open in this process, so the spawn is refused instead of running the child
  // without a usable stderr.
  closed.stderr_descriptor = 1'000'000;
  EXPECT_EQ(spawn_process(closed).error(), std::errc::bad_file_descriptor);
  std::filesystem::remove_all(dir);
}

// One look at a single process: the children the kernel lists for it, its
// state, whether it ran during the look, and a count of switches that grows
// once it ran.
TEST(Process, ALookAtOneProcessGivesItsChildrenAndWhetherItRan) {
  // Polls for up to 2000 rounds of 10 ms, about 20 seconds, then evaluates the condition once more
  // so the answer is current. Success returns without further sleep.
  const auto settled = [](auto condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  };
  // The background sleep gives the shell exactly one child, and the two reads stop it at two known
  // points, each left by writing one line.
  auto waiting = spawn_process(shell("sleep 30 & read first; read second"));
  ASSERT_TRUE(waiting) << waiting.error().message();
  const pid_t pid = waiting->process.pid();
  std::optional<ProcessLook> look;
  // The lambda stores into look, so the checks below use the very look that met the condition.
  ASSERT_TRUE(settled([&] {
    look = look_at_process(pid);
    return look && look->state == 'S' && look->children.size() == 1;
  }));
  EXPECT_TRUE(look->steady);
  const pid_t sleeper = look->children.front();
  EXPECT_EQ(read_process_stat(sleeper)->parent, pid);
  // Kept as the baseline: once the shell wakes for the first line, its count must exceed this.
  const std::uint64_t asleep = look->switches;
  ASSERT_EQ(::write(waiting->pipes.stdin_fd.get(), "x\n", 2), 2);
  // Sleeping alone would prove nothing, as the shell may not yet have woken for the line. Only a
  // higher count together with state S shows that it ran and reached the second read.
  EXPECT_TRUE(settled([&] {
    look = look_at_process(pid);
    return look && look->state == 'S' && look->switches > asleep;
  }));
  // Ended but not reaped (the shell waits in its read): still listed.
  ::kill(sleeper, SIGKILL);
  // The signal takes effect at some later moment, so the test waits for the zombie state before it
  // looks at the children.
  ASSERT_TRUE(settled([&] { return read_process_stat(sleeper)->state == 'Z'; }));
  EXPECT_EQ(look_at_process(pid)->children, std::vector<pid_t>{sleeper});
  // The second line ends the last read, and with it the script, so the wait below can finish.
  ASSERT_EQ(::write(waiting->pipes.stdin_fd.get(), "y\n", 2), 2);
  ASSERT_TRUE(waiting->process.wait());

  // A loop of builtins never sleeps through a look.
  auto spinning = spawn_process(shell("while :; do :; done"));
  ASSERT_TRUE(spinning) << spinning.error().message();
  for (int i = 0; i < 20; ++i) {
    look = look_at_process(spinning->process.pid());
    ASSERT_TRUE(look);
    // Only the combination is ruled out: a state of S from a look during which the process ran
    // would not count as being asleep.
    EXPECT_FALSE(look->state == 'S' && look->steady);
  }
  ASSERT_TRUE(spinning->process.kill());
  ASSERT_TRUE(spinning->process.wait());
  // After the kill and the reaping there is no process left, so the look comes back empty.
  EXPECT_FALSE(look_at_process(spinning->process.pid()));
}

}  // namespace
}  // namespace kestrova::platform
