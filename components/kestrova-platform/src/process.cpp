#include "kestrova/platform/process.hpp"

#include "kept_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kestrova/platform/file_modes.hpp"

extern char** environ;

namespace kestrova::platform {

namespace {

std::error_code process_last_error() { return {errno, std::generic_category()}; }

ExitStatus exit_status_of(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// A pipe whose both ends are close-on-exec; the child's end is dup2'ed onto
// its standard stream, which clears the flag there.
std::expected<std::pair<UniqueFd, UniqueFd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(process_last_error());
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  // With a standard stream closed, a pipe end could land on 0, 1 or 2 and be
  // overwritten while the child arranges its streams: keep them above.
  for (auto& end : ends) {
    if (end.get() < 3) {
      int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return std::unexpected(process_last_error());
      end.reset(moved);
    }
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

// A descriptor kept above the standard streams, for the reason make_pipe gives.
std::expected<UniqueFd, std::error_code> above_standard_streams(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(last_error());
  return UniqueFd(moved);
}

std::expected<UniqueFd, std::error_code> open_stream_file(const std::filesystem::path& path, bool for_input) {
  int flags = for_input ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return std::unexpected(last_error());
  return above_standard_streams(UniqueFd(fd));
}

// One standard stream of the child: a pipe, or a file of the options. `child`
// is the end the child gets, `parent` (pipes only) the one the parent keeps.
struct StreamEnds {
  UniqueFd child;
  UniqueFd parent;
};

std::expected<StreamEnds, std::error_code> make_stream(const std::optional<std::filesystem::path>& file,
                                                       bool for_input, std::optional<int> borrowed = std::nullopt) {
  if (borrowed) {
    auto duplicate = duplicate_descriptor(*borrowed);
    if (!duplicate) return std::unexpected(duplicate.error());
    return StreamEnds{std::move(*duplicate), UniqueFd()};
  }
  if (file) {
    auto opened = open_stream_file(*file, for_input);
    if (!opened) return std::unexpected(opened.error());
    return StreamEnds{std::move(*opened), UniqueFd()};
  }
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  if (for_input) return StreamEnds{std::move(pipe->first), std::move(pipe->second)};
  return StreamEnds{std::move(pipe->second), std::move(pipe->first)};
}

std::string resolve_program(const SpawnOptions& options) {
  const std::string program = options.program.string();
  if (program.find('/') != std::string::npos || program.empty()) return program;
  const std::string path = options.environment.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;  // exec fails with ENOENT
}

// The start report: records of two 32-bit integers on a pipe that the exec
// closes. kReportErrno carries the errno of a failed step or exec, and
// kReportMember the process id of a job member that a keeper started.
constexpr std::int32_t kReportErrno = 'E';
constexpr std::int32_t kReportMember = 'P';

void write_report(int fd, std::int32_t tag, std::int32_t value) {
  const std::int32_t record[2] = {tag, value};
  (void)!::write(fd, record, sizeof record);
}

// What the child does between fork and exec.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  pid_t parent;
  pid_t pgid;
  int in, out, err, report;
  int creation_mask;  // -1: the parent's
  // A keeper (kept_spawn.hpp) is told of its parent's death by SIGTERM, gets
  // its signals blocked for its signalfd, and inherits the report pipe.
  bool keeper;
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const ChildSetup& setup) {
  const int report = setup.report;
  auto fail = [report](int code) {
    write_report(report, kReportErrno, code);
    ::_exit(127);
  };
  if (setup.pgid >= 0 && ::setpgid(0, setup.pgid) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, setup.keeper ? SIGTERM : SIGKILL) != 0) fail(errno);
  if (::getppid() != setup.parent) ::_exit(127);  // the parent died before the signal was armed
  if (::dup2(setup.in, 0) < 0 || ::dup2(setup.out, 1) < 0 || ::dup2(setup.err, 2) < 0) fail(errno);
  if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) fail(errno);
  if (setup.creation_mask >= 0) ::umask(static_cast<mode_t>(setup.creation_mask));
  // Every signal is blocked until here (see start_child): the dispositions go
  // back to their defaults before any can arrive.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t mask;
  sigemptyset(&mask);
  if (setup.keeper) {
    for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&mask, sig);
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  // Everything above 2 goes, except the report pipe, which close-on-exec ends
  // (a keeper keeps it and closes it itself).
  if (report > 3 && ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report - 1), 0) != 0) {
    for (int fd = 3; fd < report; ++fd) ::close(fd);
  }
  if (::syscall(SYS_close_range, report + 1, ~0U, 0) != 0) {
    for (int fd = report + 1; fd < 65536; ++fd) ::close(fd);
  }
  if (setup.keeper && ::fcntl(report, F_SETFD, 0) != 0) fail(errno);
  ::execve(setup.program, setup.argv, setup.envp);
  fail(errno);
  ::_exit(127);
}

struct StartReport {
  std::optional<int> error;
  std::optional<pid_t> member;
};

// Reads the report pipe to its end: the exec of the child, and of a kept
// member, closes it.
StartReport read_report(int fd) {
  std::string bytes;
  char buffer[64];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  StartReport report;
  constexpr std::size_t kRecord = 2 * sizeof(std::int32_t);
  for (std::size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
    std::int32_t record[2];
    std::memcpy(record, bytes.data() + at, kRecord);
    if (record[0] == kReportErrno && !report.error) report.error = record[1];
    if (record[0] == kReportMember) report.member = static_cast<pid_t>(record[1]);
  }
  return report;
}

std::expected<SpawnedProcess, std::error_code> start_child(const SpawnOptions& options, ProcessGroup group,
                                                           const std::filesystem::path* keeper) {
  // Everything the child needs is prepared before fork.
  auto in = make_stream(options.stdin_file, true);
  if (!in) return std::unexpected(in.error());
  auto out = make_stream(options.stdout_file, false, options.stdout_descriptor);
  if (!out) return std::unexpected(out.error());
  auto err = make_stream(options.stderr_file, false, options.stderr_descriptor);
  if (!err) return std::unexpected(err.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const std::string program = resolve_program(options);
  std::vector<std::string> arg_storage;
  if (keeper != nullptr) {
    arg_storage = {keeper->string(), std::to_string(report->second.get()), program};
  }
  arg_storage.push_back(options.program.string());
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : options.environment.variables()) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string cwd = options.working_directory ? options.working_directory->string() : std::string();
  const std::string exec_path = keeper != nullptr ? keeper->string() : program;

  const ChildSetup setup{exec_path.c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
                         ::getpid(), group.pgid, in->child.get(), out->child.get(), err->child.get(),
                         report->second.get(),
                         options.creation_mask ? static_cast<int>(*options.creation_mask & 0777u) : -1,
                         keeper != nullptr};
  // The child borrows the parent's memory until its exec (a fork would copy
  // the page tables of the whole desktop for every child, and the exec throw
  // the copy away); meanwhile no handler of the parent may run in it, so every
  // signal stays blocked until the child has set its own.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(setup);
  const int started_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(std::error_code(started_errno, std::generic_category()));
  // Set the group from both sides so that it holds before either goes on.
  if (group.pgid >= 0) ::setpgid(pid, group.pgid == 0 ? pid : group.pgid);
  report->second.reset();
  const StartReport started = read_report(report->first.get());
  if (started.error || (keeper != nullptr && !started.member)) {
    ChildProcess failed(pid);
    (void)failed.wait();
    return std::unexpected(std::error_code(started.error.value_or(ECHILD), std::generic_category()));
  }
  SpawnedProcess spawned{keeper != nullptr ? ChildProcess(*started.member, pid) : ChildProcess(pid), {}};
  spawned.pipes.stdin_fd = std::move(in->parent);
  spawned.pipes.stdout_fd = std::move(out->parent);
  spawned.pipes.stderr_fd = std::move(err->parent);
  return spawned;
}

}  // namespace

std::expected<UniqueFd, std::error_code> duplicate_descriptor(int fd) {
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return std::unexpected(process_last_error());
  return UniqueFd(duplicate);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Environment Environment::inherit() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.vars_.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

void Environment::set(std::string name, std::string value) { vars_.insert_or_assign(std::move(name), std::move(value)); }

void Environment::remove(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

std::optional<std::string> Environment::get(std::string_view name) const {
  if (auto it = vars_.find(name); it != vars_.end()) return it->second;
  return std::nullopt;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      waited_(std::exchange(other.waited_, -1)),
      status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    waited_ = std::exchange(other.waited_, -1);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() {
  if (waited_ > 0 && !status_) {
    (void)kill();
    (void)wait();
  }
  pid_ = -1;
  waited_ = -1;
  status_.reset();
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (status_) return status_;
  if (waited_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int raw = 0;
  pid_t got = ::waitpid(waited_, &raw, WNOHANG);
  if (got < 0) {
    if (errno == EINTR) return std::optional<ExitStatus>();
    return std::unexpected(process_last_error());
  }
  if (got == 0) return std::optional<ExitStatus>();
  status_ = exit_status_of(raw);
  return status_;
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
  if (status_) return *status_;
  if (waited_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(waited_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(process_last_error());
  status_ = exit_status_of(raw);
  return *status_;
}

std::expected<void, std::error_code> ChildProcess::kill() {
  if (status_) return {};  // reaped: the pid may belong to someone else by now
  if (waited_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  // A keeper kills its member with SIGKILL, and everything below it, on SIGTERM.
  if (::kill(waited_, kept() ? SIGTERM : SIGKILL) != 0 && errno != ESRCH) return std::unexpected(process_last_error());
  return {};
}

std::expected<SpawnedProcess, std::error_code> spawn_process(const SpawnOptions& options, ProcessGroup group) {
  return start_child(options, group, nullptr);
}

std::expected<pid_t, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  std::string path = program.string();
  std::vector<std::string> arg_storage{path};
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char** const envp = environ;
  const int report_fd = report->second.get();
  // A detached program is the user's: it creates its files as the user's programs do.
  const mode_t user_mask = static_cast<mode_t>(user_creation_mask());

  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(process_last_error());
  if (middle == 0) {
    // The middle process: the program's start, its pid reported, then its
    // end. Async-signal-safe calls only.
    const pid_t child = ::fork();
    if (child < 0) {
      write_report(report_fd, kReportErrno, errno);
      ::_exit(127);
    }
    if (child == 0) {
      if (::setsid() < 0) {
        write_report(report_fd, kReportErrno, errno);
        ::_exit(127);
      }
      sigset_t mask;
      sigemptyset(&mask);
      ::sigprocmask(SIG_SETMASK, &mask, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      ::umask(user_mask);
      for (int fd = 3; fd < report_fd; ++fd) ::close(fd);
      if (::syscall(SYS_close_range, report_fd + 1, ~0U, 0) != 0) {
        for (int fd = report_fd + 1; fd < 65536; ++fd) ::close(fd);
      }
      ::execve(path.c_str(), argv.data(), envp);
      write_report(report_fd, kReportErrno, errno);
      ::_exit(127);
    }
    write_report(report_fd, kReportMember, child);
    ::_exit(0);
  }
  report->second.reset();
  const StartReport started = read_report(report->first.get());
  ChildProcess reaped(middle);
  (void)reaped.wait();
  if (started.error || !started.member) {
    return std::unexpected(std::error_code(started.error.value_or(ECHILD), std::generic_category()));
  }
  return *started.member;
}

std::expected<SpawnedProcess, std::error_code> spawn_kept_process(const SpawnOptions& options, ProcessGroup group,
                                                                  const std::filesystem::path& keeper) {
  return start_child(options, group, &keeper);
}

}  // namespace kestrova::platform
