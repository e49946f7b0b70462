#pragma once

// The asynchronous side of the profile runtime: the task handles behind
// RuntimeTask and the revision broadcast. Pulls in Asio; include it only from
// .cpp files.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>

#include "kestrova/base/async/broadcast.hpp"
#include "kestrova/base/async/mutex.hpp"
#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime {

struct RuntimeTask::State {
  base::TaskHandle<void> handle;
};

inline RuntimeTask make_runtime_task(base::TaskHandle<void> handle) {
  return RuntimeTask(std::make_shared<RuntimeTask::State>(RuntimeTask::State{std::move(handle)}));
}

// The store revisions, the newest 64 kept.
struct ProfileRuntime::Revisions {
  static constexpr std::size_t kCapacity = 64;
  base::Broadcast<std::uint64_t> channel{kCapacity};
};

// The research check gate: one check of an activation request at a time,
// in the order the checks obtain it; and the request folders whose check is
// still running, under the mutex.
struct ProfileRuntime::ResearchChecks {
  base::AsyncMutex gate;
  std::mutex running_mutex;
  std::set<std::filesystem::path> running;
};

// The running message prediction: its run and its cancel signal. The lock
// is held by the running prediction from its start to the storing of its
// result; the slot's mutex only to read, replace, signal or empty it.
struct RunningPrediction {
  std::string run_id;
  std::shared_ptr<base::Notify> cancel;
};
struct ProfileRuntime::Predictions {
  base::AsyncMutex lock;
  std::mutex running_mutex;
  std::optional<RunningPrediction> running;
};

// The registry of a profile runtime's terminals (services/terminals.hpp):
// terminals by id, behind an asynchronous mutex.
struct Terminal;
struct TerminalRegistry {
  base::AsyncMutex mutex;
  std::map<std::string, std::shared_ptr<Terminal>> terminals;
};

// A receiver of the revisions published after this call.
inline base::Broadcast<std::uint64_t>::Receiver subscribe_changes(ProfileRuntime& runtime) {
  return runtime.revisions().channel.subscribe();
}

}  // namespace kestrova::runtime
