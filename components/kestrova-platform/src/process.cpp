#include "kestrova/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, const char* cwd,
                             pid_t parent, pid_t pgid, int in, int out, int err, int report) {
  auto fail = [report](int code) {
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  };
  if (pgid >= 0 && ::setpgid(0, pgid) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(errno);
  if (cwd != nullptr && ::chdir(cwd) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  // Everything above 2 goes, except the report pipe, which close-on-exec ends.
  for (int fd = 3; fd < report; ++fd) ::close(fd);
  if (::syscall(SYS_close_range, report + 1, ~0U, 0) != 0) {
    for (int fd = report + 1; fd < 65536; ++fd) ::close(fd);
  }
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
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
    : pid_(std::exchange(other.pid_, -1)), status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() {
  if (pid_ > 0 && !status_) {
    (void)kill();
    (void)wait();
  }
  pid_ = -1;
  status_.reset();
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int raw = 0;
  pid_t got = ::waitpid(pid_, &raw, WNOHANG);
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
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(process_last_error());
  status_ = exit_status_of(raw);
  return *status_;
}

std::expected<void, std::error_code> ChildProcess::kill() {
  if (status_) return {};  // reaped: the pid may belong to someone else by now
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(process_last_error());
  return {};
}

std::expected<SpawnedProcess, std::error_code> spawn_process(const SpawnOptions& options, ProcessGroup group) {
  // Everything the child needs is prepared before fork.
  const std::string program = resolve_program(options);
  std::vector<std::string> arg_storage;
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

  auto in = make_stream(options.stdin_file, true);
  if (!in) return std::unexpected(in.error());
  auto out = make_stream(options.stdout_file, false, options.stdout_descriptor);
  if (!out) return std::unexpected(out.error());
  auto err = make_stream(options.stderr_file, false, options.stderr_descriptor);
  if (!err) return std::unexpected(err.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(process_last_error());
  if (pid == 0) {
    exec_child(program.c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(), parent, group.pgid,
               in->child.get(), out->child.get(), err->child.get(), report->second.get());
  }
  // Set the group from both sides so that it holds before either goes on.
  if (group.pgid >= 0) ::setpgid(pid, group.pgid == 0 ? pid : group.pgid);
  ChildProcess child(pid);
  report->second.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report->first.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    (void)child.wait();
    return std::unexpected(std::error_code(child_errno, std::generic_category()));
  }
  SpawnedProcess spawned{std::move(child), {}};
  spawned.pipes.stdin_fd = std::move(in->parent);
  spawned.pipes.stdout_fd = std::move(out->parent);
  spawned.pipes.stderr_fd = std::move(err->parent);
  return spawned;
}

}  // namespace kestrova::platform
