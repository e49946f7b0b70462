#include "kestrova/platform/process_job.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "kept_spawn.hpp"
#include "kestrova/platform/process_snapshot.hpp"

namespace kestrova::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeeperName = "kestrova-job-keeper";

std::error_code process_job_last_error() { return {errno, std::generic_category()}; }

bool executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// The keeper beside this program; in a build tree the build's own.
std::optional<fs::path> find_keeper() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = self.parent_path() / kKeeperName;
    if (executable(beside)) return beside;
  }
#ifdef KESTROVA_JOB_KEEPER_PATH
  if (const fs::path built = KESTROVA_JOB_KEEPER_PATH; executable(built)) return built;
#endif
  return std::nullopt;
}

const std::optional<fs::path>& keeper_program() {
  static const std::optional<fs::path> found = find_keeper();
  return found;
}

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

// The process-descriptor calls, by their system calls: the C library's
// header of this system declares them without C linkage.
int open_process_handle(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int signal_process_handle(int handle, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0U));
}

bool is_dead(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// A pidfd turns readable when its process has ended.
bool has_ended(const UniqueFd& handle) {
  pollfd entry{handle.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

}  // namespace

ProcessJob::ProcessJob(ProcessJob&& other) noexcept
    : pgid_(std::exchange(other.pgid_, -1)), keepers_(std::move(other.keepers_)) {}

ProcessJob& ProcessJob::operator=(ProcessJob&& other) noexcept {
  if (this != &other) {
    (void)terminate();
    pgid_ = std::exchange(other.pgid_, -1);
    keepers_ = std::move(other.keepers_);
  }
  return *this;
}

ProcessJob::~ProcessJob() {
  if (keepers_.empty()) return;
  (void)terminate();
  // The keepers end their trees at once; wait a moment for that.
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto members = list_process_ids();
    if (!members || members->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::expected<SpawnedProcess, std::error_code> ProcessJob::spawn(const SpawnOptions& options) {
  const auto& keeper = keeper_program();
  if (!keeper) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // A group lives while any process is in it; once it is empty a new one is
  // led. Only while a keeper of ours lives is the number still our group's:
  // an empty group's number may lead another program's group by now.
  drop_ended_keepers();
  const bool group_alive = !keepers_.empty() && pgid_ > 0 && ::killpg(pgid_, 0) == 0;
  auto spawned =
      spawn_kept_process(options, group_alive ? ProcessGroup::join(pgid_) : ProcessGroup::new_group(), *keeper);
  if (!spawned) return spawned;
  const pid_t keeper_pid = spawned->process.keeper();
  // The keeper is an unreaped child of ours, so the id is still its own.
  UniqueFd handle(open_process_handle(keeper_pid));
  if (!handle.valid()) return std::unexpected(process_job_last_error());  // the child handle ends it
  if (!group_alive) pgid_ = keeper_pid;
  keepers_.push_back(Keeper{keeper_pid, std::move(handle)});
  return spawned;
}

void ProcessJob::drop_ended_keepers() {
  std::erase_if(keepers_, [](const Keeper& keeper) { return has_ended(keeper.handle); });
}

std::expected<std::vector<std::uint32_t>, std::error_code> ProcessJob::list_process_ids() {
  std::vector<std::uint32_t> members;
  drop_ended_keepers();
  if (keepers_.empty()) return members;
  auto rows = read_all_stats();
  if (!rows) return std::unexpected(rows.error());
  std::multimap<pid_t, pid_t> children;
  for (const auto& row : *rows) {
    if (!is_dead(row.stat.state)) children.emplace(row.stat.parent, row.pid);
  }
  // Nothing leaves a keeper's tree, so the walk down from the keepers is all.
  std::vector<pid_t> pending;
  for (const auto& keeper : keepers_) pending.push_back(keeper.pid);
  std::vector<pid_t> found;
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& row : *rows) {
    if (std::binary_search(found.begin(), found.end(), row.pid)) members.push_back(static_cast<std::uint32_t>(row.pid));
  }
  return members;
}

std::expected<void, std::error_code> ProcessJob::terminate() {
  drop_ended_keepers();
  for (const auto& keeper : keepers_) {
    if (signal_process_handle(keeper.handle.get(), SIGTERM) != 0 && errno != ESRCH) {
      return std::unexpected(process_job_last_error());
    }
  }
  return {};
}

}  // namespace kestrova::platform
