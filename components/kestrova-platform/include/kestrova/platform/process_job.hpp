#pragma once

// A job: a group of processes that ends as one.
//
// The first process spawned into a job leads a new process group; later ones
// join it. The members of a job are the live processes of that group together
// with every live descendant of a member (a child that moved to a group of
// its own stays a member through its parent). Membership is read from a walk
// of /proc. The first job of the program makes it a child subreaper, so that
// an orphaned member (a double fork) is reparented to this process and keeps
// its group instead of vanishing under init; the job reaps such orphans.
//
// Destroying the job kills every member, like closing the last handle of a
// job object. A process that leaves the group and its ancestry (setsid, then
// the parent exits) escapes the job.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <set>
#include <system_error>
#include <vector>

#include "kestrova/platform/process.hpp"

namespace kestrova::platform {

class ProcessJob {
 public:
  ProcessJob();
  ProcessJob(ProcessJob&& other) noexcept;
  ProcessJob& operator=(ProcessJob&& other) noexcept;
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;
  ~ProcessJob();

  // Starts a process inside the job. The returned child is reaped by its
  // ChildProcess, never by the job.
  std::expected<SpawnedProcess, std::error_code> spawn(const SpawnOptions& options);

  // The process ids of the live members, in /proc order. Reaps zombie
  // orphans of the job that were reparented to this process.
  std::expected<std::vector<std::uint32_t>, std::error_code> list_process_ids();

  // Sends SIGKILL to every member. The members are gone once
  // list_process_ids is empty; the child handles still reap their own.
  std::expected<void, std::error_code> terminate();

  // The group id, -1 before the first spawn.
  pid_t process_group() const { return pgid_; }

 private:
  pid_t pgid_ = -1;
  std::set<pid_t> spawned_;  // reaped by their ChildProcess
};

}  // namespace kestrova::platform
