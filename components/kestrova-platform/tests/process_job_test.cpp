#include "kestrova/platform/process_job.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/platform/process_snapshot.hpp"

namespace kestrova::platform {
namespace {

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

bool alive(pid_t pid) {
  auto stat = read_process_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// Not even a zombie is left of the process.
bool vanished(pid_t pid) { return !read_process_stat(pid); }

bool wait_until(const auto& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// The zombie children of this process: none may be left by a job.
std::vector<pid_t> own_zombies() {
  std::vector<pid_t> zombies;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto stat = read_process_stat(pid);
    if (stat && stat->parent == ::getpid() && stat->state == 'Z') zombies.push_back(pid);
  }
  return zombies;
}

// Whether this process may write ns_last_pid (its mode lets everyone try):
// it writes back the number it reads.
bool can_choose_process_numbers() {
  int last = 0;
  if (FILE* read = std::fopen("/proc/sys/kernel/ns_last_pid", "r")) {
    const bool got = std::fscanf(read, "%d", &last) == 1;
    std::fclose(read);
    if (!got) return false;
  } else {
    return false;
  }
  FILE* write = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (write == nullptr) return false;
  std::fprintf(write, "%d", last);
  return std::fclose(write) == 0;
}

SpawnOptions job_shell(std::string script) {
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", std::move(script)};
  return options;
}

// The job's tree: a shell leading the job, a child in a group of its own, and
// a double-forked orphan that outlives its parent.
TEST(ProcessJob, EndingTheJobKillsEveryMemberOrphansIncluded) {
  std::vector<pid_t> members;
  pid_t leader;
  {
    ProcessJob job;
    SpawnOptions options;
    options.program = "sh";
    options.args = {"-c",
                    "(sleep 30 & echo $!) ; "              // orphan: its parent subshell exits at once
                    "setsid sleep 30 & echo $! ; "         // leaves the group, stays a descendant
                    "echo ready; exec sleep 30"};
    auto spawned = job.spawn(options);
    ASSERT_TRUE(spawned) << spawned.error().message();
    leader = spawned->process.pid();
    pid_t orphan = std::stoi(read_line(spawned->pipes.stdout_fd.get()));
    pid_t own_group = std::stoi(read_line(spawned->pipes.stdout_fd.get()));
    ASSERT_EQ(read_line(spawned->pipes.stdout_fd.get()), "ready");
    // setsid runs in the background: wait until it has moved.
    for (int i = 0; i < 200 && read_process_stat(own_group)->group == job.process_group(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read_process_stat(orphan)->parent, spawned->process.keeper());  // the keeper is the subreaper

    auto listed = job.list_process_ids();
    ASSERT_TRUE(listed);
    for (pid_t pid : {leader, orphan, own_group}) {
      EXPECT_NE(std::find(listed->begin(), listed->end(), static_cast<std::uint32_t>(pid)), listed->end()) << pid;
    }
    members = {leader, orphan, own_group};
    ASSERT_TRUE(job.terminate());
    ASSERT_TRUE(spawned->process.wait());
    for (int i = 0; i < 200 && !job.list_process_ids()->empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(job.list_process_ids()->empty());
  }
  for (pid_t pid : members) EXPECT_FALSE(alive(pid)) << pid;
}

TEST(ProcessJob, DestroyingTheJobEndsItsProcesses) {
  pid_t orphan;
  {
    ProcessJob job;
    SpawnOptions options;
    options.program = "sh";
    options.args = {"-c", "(sleep 30 & echo $!); exec sleep 30"};
    auto spawned = job.spawn(options);
    ASSERT_TRUE(spawned);
    orphan = std::stoi(read_line(spawned->pipes.stdout_fd.get()));
    ASSERT_TRUE(alive(orphan));
    spawned->process = ChildProcess();  // hand the leader to the job alone
  }
  for (int i = 0; i < 4000 && alive(orphan); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(alive(orphan));
}

// A grandchild starts a session of its own and its parent exits, while the
// member runs on: it is handed to the member's keeper, not to this process,
// and closing the job ends it without leaving a zombie anywhere.
TEST(ProcessJob, ClosingEndsADetachedGrandchildAndLeavesNoZombie) {
  pid_t detached;
  pid_t keeper;
  {
    ProcessJob job;
    auto spawned = job.spawn(job_shell("sh -c 'setsid sh -c \"echo \\$\\$; exec sleep 30\" &'; read line"));
    ASSERT_TRUE(spawned) << spawned.error().message();
    keeper = spawned->process.keeper();
    detached = std::stoi(read_line(spawned->pipes.stdout_fd.get()));
    ASSERT_TRUE(wait_until([&] { return read_process_stat(detached)->parent == keeper; }));
    EXPECT_NE(read_process_stat(detached)->group, job.process_group());
    auto listed = job.list_process_ids();
    ASSERT_TRUE(listed);
    EXPECT_NE(std::find(listed->begin(), listed->end(), static_cast<std::uint32_t>(detached)), listed->end());
    EXPECT_EQ(std::find(listed->begin(), listed->end(), static_cast<std::uint32_t>(keeper)), listed->end());

    ASSERT_TRUE(job.terminate());
    auto status = spawned->process.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(job.list_process_ids()->empty());
  }
  EXPECT_TRUE(vanished(detached));
  EXPECT_TRUE(vanished(keeper));
  EXPECT_EQ(own_zombies(), std::vector<pid_t>());
}

// A member that exits leaves nothing behind: its keeper ends what it
// started before the member's status is known, and the status is the
// member's own.
TEST(ProcessJob, AMemberEndsWithItsOwnStatusAndTakesItsTreeAlong) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"setsid sleep 30 & echo $!; exit 0", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    ProcessJob job;
    auto spawned = job.spawn(job_shell(c.script));
    ASSERT_TRUE(spawned) << c.script;
    spawned->pipes.stdin_fd.reset();
    const std::string left = read_line(spawned->pipes.stdout_fd.get());
    auto status = spawned->process.wait();
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    if (!left.empty()) {
      EXPECT_FALSE(alive(std::stoi(left))) << c.script;
    }
  }
  EXPECT_EQ(own_zombies(), std::vector<pid_t>());
}

// The job waits for nothing of this process, so a plain child's status stays
// with its own handle.
TEST(ProcessJob, AJobTakesNoStatusOfOtherChildren) {
  auto plain = spawn_process(job_shell("exit 7"));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(wait_until([&] { return read_process_stat(plain->process.pid())->state == 'Z'; }));
  {
    ProcessJob job;
    auto spawned = job.spawn(job_shell("exit 0"));
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(spawned->process.wait());
    EXPECT_TRUE(job.list_process_ids());
  }
  EXPECT_EQ(plain->process.wait().value().code, 7);
}

// Once every member has ended, the job's group number is free and may lead
// another program's group: the next member leads a group of its own instead
// of joining that one. The number is handed out again on purpose here
// (ns_last_pid, which only the root of the process namespace may write: where
// this test is not that, it runs again as the root of a user and process
// namespace of its own, under a shell that reaps what is left to it).
TEST(ProcessJob, ANewMemberAfterTheLastEndedNeverJoinsAGroupThatTookTheOldNumber) {
  if (!can_choose_process_numbers()) {
    if (std::getenv("KESTROVA_TEST_OWN_NAMESPACE") != nullptr) GTEST_SKIP() << "ns_last_pid cannot be written";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        "KESTROVA_TEST_OWN_NAMESPACE=1 unshare --user --map-root-user --pid --fork --mount-proc "
        "sh -c '\"$0\" \"$1\"; exit $?' '" +
        self + "' --gtest_filter=ProcessJob.ANewMemberAfterTheLastEndedNeverJoinsAGroupThatTookTheOldNumber 2>&1";
    FILE* run = ::popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, run)) > 0;) output.append(buffer, n);
    const int status = ::pclose(run);
    if (output.starts_with("unshare:")) GTEST_SKIP() << "no namespace of its own here: " << output;
    if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    return;
  }
  ProcessJob job;
  auto first = job.spawn(job_shell("exit 0"));
  ASSERT_TRUE(first);
  const pid_t old_group = first->process.keeper();
  ASSERT_GT(old_group, 1);
  ASSERT_TRUE(first->process.wait());
  ASSERT_TRUE(wait_until([&] { return vanished(old_group); }));

  // A process of another program that leads a group with the old number.
  pid_t stranger = -1;
  for (int attempt = 0; attempt < 50 && stranger < 0; ++attempt) {
    FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (last == nullptr) GTEST_SKIP() << "the process numbers cannot be chosen here (not root)";
    std::fprintf(last, "%d", old_group - 1);
    if (std::fclose(last) != 0) GTEST_SKIP() << "the process numbers cannot be chosen here";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::getpid() == old_group && ::setpgid(0, 0) == 0) ::pause();
      ::_exit(0);
    }
    if (child == old_group) {
      stranger = child;
    } else {
      ::waitpid(child, nullptr, 0);
    }
  }
  if (stranger < 0) GTEST_SKIP() << "another process took the number each time";
  ASSERT_TRUE(wait_until([&] {
    auto stat = read_process_stat(stranger);
    return stat && stat->group == stranger;
  }));

  auto second = job.spawn(job_shell("sleep 30"));
  ASSERT_TRUE(second);
  const pid_t member = second->process.pid();
  ASSERT_TRUE(wait_until([&] { return read_process_stat(member).has_value(); }));
  EXPECT_NE(read_process_stat(member)->group, old_group) << "the member joined the other program's group";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST(ProcessJob, AProgramThatCannotStartFailsTheSpawn) {
  ProcessJob job;
  SpawnOptions missing;
  missing.program = "/nonexistent/kestrova-engine";
  auto failed = job.spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  SpawnOptions bad_dir = job_shell("true");
  bad_dir.working_directory = "/nonexistent-directory";
  EXPECT_FALSE(job.spawn(bad_dir));
  EXPECT_TRUE(job.list_process_ids()->empty());
  EXPECT_EQ(own_zombies(), std::vector<pid_t>());
}

TEST(ProcessSnapshot, NamesComeFromTheExecutableNotTheCutShortName) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned);
  auto snapshot = snapshot_processes();
  ASSERT_TRUE(snapshot);
  auto entry = snapshot->find(static_cast<std::uint32_t>(spawned->process.pid()));
  ASSERT_NE(entry, snapshot->end());
  EXPECT_EQ(entry->second.name, "sleep");
  EXPECT_EQ(entry->second.parent, static_cast<std::uint32_t>(::getpid()));
  // Our own test program's name is longer than the kernel's 15-byte comm.
  EXPECT_EQ(snapshot->at(static_cast<std::uint32_t>(::getpid())).name, "kestrova_platform_tests");
  // The state: this program runs while it reads; the sleep sleeps (once it
  // has started sleeping).
  EXPECT_EQ(snapshot->at(static_cast<std::uint32_t>(::getpid())).state, 'R');
  char sleeper = '?';
  for (int i = 0; i < 200 && sleeper != 'S'; ++i) {
    sleeper = snapshot_processes()->at(static_cast<std::uint32_t>(spawned->process.pid())).state;
    if (sleeper != 'S') std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sleeper, 'S');
}

}  // namespace
}  // namespace kestrova::platform
