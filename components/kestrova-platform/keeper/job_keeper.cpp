// kestrova-job-keeper: the process that holds one member of a job.
//
//   kestrova-job-keeper <report fd> <program path> <argv[0]> [args...]
//
// Started by ProcessJob::spawn (process_job.hpp), never by hand. It makes
// itself a child subreaper and starts the program as its only child, with
// the keeper's own environment, working directory and standard streams.
// Whatever the program starts stays below the keeper, also what leaves its
// process group or session, because an orphan is handed to the nearest
// subreaper above it: the keeper reaps every process of the tree that ends,
// so none is left a zombie, and nothing of the tree is handed to the
// desktop or to init.
//
// The keeper ends the whole tree, the program first with SIGKILL, when it is
// told to (SIGTERM, SIGHUP or SIGINT; its parent's death sends SIGTERM), and
// ends what the program left behind when the program ends. Then it exits
// with the program's status: the same exit code, or death by the same
// signal, so that its parent reads the program's status from the keeper.
//
// On the report descriptor it writes the program's process id ('P') and,
// from the child, the errno of a failed exec ('E'), as records of two
// 32-bit integers; the descriptor is closed once the program runs.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern char** environ;

namespace {

void report(int fd, char tag, std::int32_t value) {
  const std::int32_t record[2] = {tag, value};
  (void)!::write(fd, record, sizeof record);
}

// The children of this process as the kernel lists them for its one thread;
// false where the kernel keeps no such list.
template <class Visit>
bool for_each_listed_child(pid_t self, Visit visit) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", static_cast<long>(self), static_cast<long>(self));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  long pid = 0;
  bool digits = false;
  for (;;) {
    const ssize_t got = ::read(fd, text, sizeof text);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got; ++at) {
      if (text[at] >= '0' && text[at] <= '9') {
        pid = pid * 10 + (text[at] - '0');
        digits = true;
      } else {
        if (digits && pid > 0) visit(static_cast<pid_t>(pid));
        pid = 0;
        digits = false;
      }
    }
  }
  if (digits && pid > 0) visit(static_cast<pid_t>(pid));
  ::close(fd);
  return true;
}

// The children of this process (a child that ends meanwhile is simply not
// signalled): the kernel's list, else every process's parent from /proc,
// which costs a read per process of the machine.
template <class Visit>
void for_each_child(pid_t self, Visit visit) {
  if (for_each_listed_child(self, visit)) return;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) continue;
    text[got] = '\0';
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] == '\0' || close[2] == '\0') continue;
    const long parent = std::strtol(close + 3, nullptr, 10);
    if (parent == self) visit(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
}

struct Member {
  pid_t pid = -1;
  bool ended = false;
  int status = 0;
};

void record_if_member(Member& member, pid_t pid, int status) {
  if (pid == member.pid) {
    member.ended = true;
    member.status = status;
  }
}

// Kills every child, reaps it, and goes on with the children that the dead
// ones handed over, until none is left. A killed process cannot fork any
// more, and its children are handed over before it is reported dead, so
// the loop ends with the tree.
void end_tree(Member& member) {
  const pid_t self = ::getpid();
  for (;;) {
    for_each_child(self, [](pid_t child) { ::kill(child, SIGKILL); });
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, 0);
    if (reaped < 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing left
    }
    record_if_member(member, reaped, status);
  }
}

// Exits as the member ended: with its code, or by its signal.
[[noreturn]] void exit_like(const Member& member) {
  if (WIFEXITED(member.status)) ::_exit(WEXITSTATUS(member.status));
  if (WIFSIGNALED(member.status)) {
    const int sig = WTERMSIG(member.status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 127;
  const int report_fd = std::atoi(argv[1]);
  const char* program = argv[2];
  char** program_argv = argv + 3;

  // The parent blocked these before the exec, so none is lost before here.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report(report_fd, 'E', errno);
    return 127;
  }
  ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t keeper = ::getpid();

  Member member;
  member.pid = ::fork();
  if (member.pid < 0) {
    report(report_fd, 'E', errno);
    return 127;
  }
  if (member.pid == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != keeper) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, program_argv, environ);
    report(report_fd, 'E', errno);
    ::_exit(127);
  }
  report(report_fd, 'P', member.pid);
  ::close(report_fd);
  // The streams belong to the program: the keeper holds none of them, so the
  // parent sees their end when the program's tree has closed them.
  if (null_fd >= 0) {
    for (int stream = 0; stream < 3; ++stream) ::dup2(null_fd, stream);
    ::close(null_fd);
  }

  while (!member.ended) {
    signalfd_siginfo info{};
    const ssize_t got = ::read(signals, &info, sizeof info);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof info)) break;
    if (info.ssi_signo != SIGCHLD) {
      ::kill(member.pid, SIGKILL);  // not reaped yet, so the id is still its own
      break;
    }
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) record_if_member(member, reaped, status);
  }
  end_tree(member);
  exit_like(member);
}
