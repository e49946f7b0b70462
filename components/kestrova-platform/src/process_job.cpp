#include "kestrova/platform/process_job.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "kestrova/platform/process_snapshot.hpp"

namespace kestrova::platform {

namespace {

std::error_code process_job_last_error() { return {errno, std::generic_category()}; }

struct StatRow {
  pid_t pid;
  ProcessStat stat;
};

std::expected<std::vector<StatRow>, std::error_code> read_all_stats() {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::unexpected(process_job_last_error());
  std::vector<StatRow> rows;
  while (dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (auto stat = read_process_stat(static_cast<pid_t>(pid))) rows.push_back({static_cast<pid_t>(pid), *stat});
  }
  return rows;
}

bool is_dead(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

ProcessJob::ProcessJob() {
  static std::once_flag subreaper;
  std::call_once(subreaper, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

ProcessJob::ProcessJob(ProcessJob&& other) noexcept
    : pgid_(std::exchange(other.pgid_, -1)), spawned_(std::move(other.spawned_)) {}

ProcessJob& ProcessJob::operator=(ProcessJob&& other) noexcept {
  if (this != &other) {
    (void)terminate();
    pgid_ = std::exchange(other.pgid_, -1);
    spawned_ = std::move(other.spawned_);
  }
  return *this;
}

ProcessJob::~ProcessJob() {
  if (pgid_ < 0) return;
  (void)terminate();
  // Give the killed orphans a moment to turn into zombies and reap them.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto members = list_process_ids();
    if (!members || members->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::expected<SpawnedProcess, std::error_code> ProcessJob::spawn(const SpawnOptions& options) {
  // A group lives while any process is in it; once it is empty a new one is led.
  bool group_alive = pgid_ > 0 && ::killpg(pgid_, 0) == 0;
  auto spawned = spawn_process(options, group_alive ? ProcessGroup::join(pgid_) : ProcessGroup::new_group());
  if (!spawned) return spawned;
  if (!group_alive) pgid_ = spawned->process.pid();
  spawned_.insert(spawned->process.pid());
  return spawned;
}

std::expected<std::vector<std::uint32_t>, std::error_code> ProcessJob::list_process_ids() {
  std::vector<std::uint32_t> members;
  if (pgid_ < 0) return members;
  auto rows = read_all_stats();
  if (!rows) return std::unexpected(rows.error());
  const pid_t self = ::getpid();
  std::set<pid_t> member_set;
  for (const auto& row : *rows) {
    if (row.stat.group != pgid_) continue;
    if (!is_dead(row.stat.state)) {
      member_set.insert(row.pid);
    } else if (row.stat.parent == self && !spawned_.contains(row.pid)) {
      ::waitpid(row.pid, nullptr, WNOHANG);  // an orphan of the job, reparented to us
    }
  }
  // Descendants that moved to a group of their own stay members.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& row : *rows) {
      if (!is_dead(row.stat.state) && !member_set.contains(row.pid) && member_set.contains(row.stat.parent)) {
        member_set.insert(row.pid);
        grew = true;
      }
    }
  }
  for (const auto& row : *rows) {
    if (member_set.contains(row.pid)) members.push_back(static_cast<std::uint32_t>(row.pid));
  }
  return members;
}

std::expected<void, std::error_code> ProcessJob::terminate() {
  if (pgid_ < 0) return {};
  // Members outside the group are known only through their living parents:
  // list them before anything dies, and once more for what was forked meanwhile.
  for (int round = 0; round < 2; ++round) {
    auto members = list_process_ids();
    if (!members) return std::unexpected(members.error());
    for (auto pid : *members) ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (::killpg(pgid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(process_job_last_error());
  }
  return {};
}

}  // namespace kestrova::platform
