#pragma once

// A job: a group of processes that ends as one.
//
// Every process spawned into a job is started by a keeper of its own, the
// small program kestrova-job-keeper beside this program (in a build tree,
// the one the build made). The keeper is a child subreaper: whatever the
// member starts stays below the keeper, also a process that starts a session
// of its own (setsid) and whose parent then exits, since an orphan goes to
// the nearest subreaper. The keeper reaps every process of its tree that
// ends, so neither this program nor init is ever handed a process of a job,
// and this program waits only for the children it started itself.
//
// The members of a job are the live processes below its keepers. When a
// member ends, its keeper ends what the member left behind and exits with
// the member's status; closing the job (terminate, or destroying it, like
// closing the last handle of a job object) makes every keeper end its tree.
// Membership is read from a walk of /proc. The first member leads a new
// process group (its keeper leads it); later ones join it.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <system_error>
#include <vector>

#include "kestrova/platform/process.hpp"

namespace kestrova::platform {

class ProcessJob {
 public:
  ProcessJob() = default;
  ProcessJob(ProcessJob&& other) noexcept;
  ProcessJob& operator=(ProcessJob&& other) noexcept;
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;
  ~ProcessJob();

  // Starts a process inside the job. The returned child carries the
  // member's process id and is reaped by its ChildProcess (through the
  // keeper), never by the job.
  std::expected<SpawnedProcess, std::error_code> spawn(const SpawnOptions& options);

  // The process ids of the live members, in /proc order; the keepers are not
  // among them.
  std::expected<std::vector<std::uint32_t>, std::error_code> list_process_ids();

  // Makes every keeper kill its member and everything below it with SIGKILL.
  // The members are gone once list_process_ids is empty; the child handles
  // still reap their keepers.
  std::expected<void, std::error_code> terminate();

  // The group id, -1 before the first spawn.
  pid_t process_group() const { return pgid_; }

 private:
  struct Keeper {
    pid_t pid;
    UniqueFd handle;  // a pidfd: signals never reach a process that took over the id
  };
  // Forgets the keepers that have ended.
  void drop_ended_keepers();

  pid_t pgid_ = -1;
  std::vector<Keeper> keepers_;
};

}  // namespace kestrova::platform
