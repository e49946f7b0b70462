#pragma once

// Child processes: spawning with three pipes, waiting and killing.
//
// A child is started with fork and exec. In the child, before exec, the
// parent-death signal is set to SIGKILL (the kernel sends it when the thread
// that spawned the child ends, so spawn from threads that live as long as the
// child should), the three standard streams are replaced by pipes (or by the
// files the options name), every other descriptor is closed and the signal
// mask and dispositions are reset.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrova::platform {

// An owned file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A duplicate of `fd` with close-on-exec set, numbered above the standard
// streams; it shares the open file (its position and mode) with `fd`.
std::expected<UniqueFd, std::error_code> duplicate_descriptor(int fd);

// The environment of a child: a base (the current process's, or nothing)
// with variables set or removed on top. Names are compared exactly.
class Environment {
 public:
  static Environment inherit();
  static Environment empty() { return Environment(); }

  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& variables() const { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

struct SpawnOptions {
  // A path with a "/" is used as it is; a bare name is looked up in the PATH
  // of `environment` (not of the current process).
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  Environment environment = Environment::inherit();
  std::optional<std::filesystem::path> working_directory;
  // A stream named here is that file instead of a pipe, and its end in
  // ChildPipes stays invalid: standard input opened for reading, standard
  // output and error created or truncated for writing. The files are opened
  // before the child starts, so a file that cannot be opened fails the spawn.
  std::optional<std::filesystem::path> stdin_file = std::nullopt;
  std::optional<std::filesystem::path> stdout_file = std::nullopt;
  std::optional<std::filesystem::path> stderr_file = std::nullopt;
  // A stream given a descriptor here is that open file or pipe, borrowed:
  // the child gets a duplicate, the caller keeps its own (and closes it).
  // It takes the place of the stream's file above.
  std::optional<int> stdout_descriptor = std::nullopt;
  std::optional<int> stderr_descriptor = std::nullopt;
  // The file creation mask the child starts with (and hands on to what it
  // starts); absent: this process's own.
  std::optional<unsigned> creation_mask = std::nullopt;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
};

// A started child process. Destroying an unreaped child kills it with SIGKILL
// and reaps it, so no zombie is left behind. Not copyable; not thread-safe.
//
// The member of a job (process_job.hpp) is not a child of this process but
// of its keeper: `pid` is the member's, and waiting, killing and the exit
// status go through the keeper, which ends with the member's status once the
// member and everything it started have ended.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid), waited_(pid) {}
  // A job member `pid` held by the keeper `keeper`, a child of this process.
  ChildProcess(pid_t pid, pid_t keeper) : pid_(pid), waited_(keeper) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The keeper of a job member, -1 for a plain child.
  pid_t keeper() const { return kept() ? waited_ : -1; }
  // The exit status once the child has ended (reaping it), nullopt while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Blocks until the child ends.
  std::expected<ExitStatus, std::error_code> wait();
  // Sends SIGKILL (to a job member through its keeper, which then ends what
  // the member started). Killing a child that has already ended succeeds.
  std::expected<void, std::error_code> kill();

 private:
  bool kept() const { return waited_ != pid_; }
  void abandon();
  pid_t pid_ = -1;
  pid_t waited_ = -1;  // the process reaped: the child itself, or a member's keeper
  std::optional<ExitStatus> status_;
};

// The parent's ends of the child's standard streams; each is a blocking
// descriptor with close-on-exec set.
struct ChildPipes {
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

struct SpawnedProcess {
  ChildProcess process;
  ChildPipes pipes;
};

// Process-group placement of a new child.
struct ProcessGroup {
  static ProcessGroup inherit() { return ProcessGroup{-1}; }
  static ProcessGroup new_group() { return ProcessGroup{0}; }
  static ProcessGroup join(pid_t pgid) { return ProcessGroup{pgid}; }
  pid_t pgid;  // -1: the parent's group, 0: a new group led by the child
};

// Starts `options.program` with three pipes (or the files of the options). A program that cannot be
// executed (missing, not executable, a bad working directory) fails here with
// the error of the failed call, not as an exit status.
std::expected<SpawnedProcess, std::error_code> spawn_process(const SpawnOptions& options,
                                                             ProcessGroup group = ProcessGroup::inherit());

// Starts `program` (a path, not looked up in PATH) with `args` after argv[0]
// so that it lives on its own: it inherits this process's environment,
// working folder and standard streams 0 to 2 and nothing else (every other
// descriptor, lock files included, is closed before exec), leads a session
// of its own, has no parent-death signal and belongs to no process job, and
// creates files with the user's creation mask (file_modes.hpp), not with a
// private one this process may have taken. It is the grandchild of this process (its parent, which exits at once, is
// reaped here), so nobody here waits for it. Answers its process id; a
// program that cannot be executed (ENOENT, ENOEXEC, EACCES, ...) fails with
// the error of its exec.
std::expected<pid_t, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);

}  // namespace kestrova::platform
