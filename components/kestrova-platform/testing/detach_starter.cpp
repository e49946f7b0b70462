// kestrova-detach-starter LOCKFILE PROGRAM [ARGS...]: a process that holds what a desktop holds
// when it hands over to an installer (a shared lock on LOCKFILE, a descriptor without
// close-on-exec, a process job with a running member, the private creation mask), starts PROGRAM
// with spawn_detached and exits at once. It prints "pid N" or "error TEXT" on one line.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kestrova/platform/file_modes.hpp"
#include "kestrova/platform/locks.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/platform/process_job.hpp"

int main(int argc, char** argv) {
  using namespace kestrova::platform;
  make_created_files_private();
  if (argc < 3) return 2;
  auto lock = File::open_or_create(argv[1]);
  if (!lock || !lock_file(*lock, LockKind::shared, LockWait::fail_now)) return 3;
  // dup() leaves close-on-exec off: a careless start would hand this on.
  const int inheritable = ::dup(lock->descriptor());
  if (inheritable < 0) return 4;
  ProcessJob job;
  SpawnOptions member;
  member.program = "sleep";
  member.args = {"60"};
  auto started = job.spawn(member);
  if (!started) return 5;
  std::vector<std::string> args(argv + 3, argv + argc);
  auto detached = spawn_detached(argv[2], args);
  if (detached) {
    std::printf("pid %d\n", static_cast<int>(*detached));
  } else {
    std::printf("error %s\n", detached.error().message().c_str());
  }
  std::fflush(stdout);
  return 0;
}
