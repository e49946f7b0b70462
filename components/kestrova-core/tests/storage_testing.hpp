#pragma once

// What the storage tests share: a fresh, link-free folder per test, small file helpers, and real
// child processes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace kestrova::core::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names directly inside `folder`.
inline std::set<std::string> entry_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Every path below `folder`, relative to it, folders included.
inline std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.insert(entry.path().lexically_relative(folder).generic_string());
  }
  return paths;
}

// A fresh folder below /tmp (itself free of links), removed after the test.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrova-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

// Runs `body` in a forked child and answers its pid; the child exits with the answer of `body`.
// For a git stand-in: kills the program that runs git, as a crash would. The
// stand-in's parent is the keeper of its process job; the program is the
// keeper's parent.
inline const std::string kKillTheProgram = "/bin/kill -9 $(cut -d' ' -f4 /proc/$PPID/stat)";

inline pid_t fork_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// The exit code of `pid`, or -1 when it did not exit normally.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A one-shot signal between processes: the children block in wait() until the parent calls open().
class Gate {
 public:
  Gate() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Gate() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void open() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // In a child: waits until the parent opens the gate (the pipe's write ends are all closed).
  void wait() {
    ::close(fds_[1]);
    char byte;
    (void)!::read(fds_[0], &byte, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace kestrova::core::testing
