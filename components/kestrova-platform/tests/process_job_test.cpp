#include "kestrova/platform/process_job.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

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
    EXPECT_EQ(read_process_stat(orphan)->parent, ::getpid());  // we are the subreaper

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

TEST(ProcessSnapshot, NamesComeFromTheExecutableNotTheCutShortName) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  ProcessJob job;
  auto spawned = job.spawn(options);
  ASSERT_TRUE(spawned);
  auto snapshot = snapshot_processes();
  ASSERT_TRUE(snapshot);
  auto entry = snapshot->find(static_cast<std::uint32_t>(spawned->process.pid()));
  ASSERT_NE(entry, snapshot->end());
  EXPECT_EQ(entry->second.name, "sleep");
  EXPECT_EQ(entry->second.parent, static_cast<std::uint32_t>(::getpid()));
  // Our own test program's name is longer than the kernel's 15-byte comm.
  EXPECT_EQ(snapshot->at(static_cast<std::uint32_t>(::getpid())).name, "kestrova_platform_tests");
}

}  // namespace
}  // namespace kestrova::platform
