#pragma once

// The asynchronous side of the profile runtime: the task handles behind
// RuntimeTask and the revision broadcast. Pulls in Asio; include it only from
// .cpp files.

#include <cstdint>
#include <memory>

#include "kestrova/base/async/broadcast.hpp"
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

// A receiver of the revisions published after this call.
inline base::Broadcast<std::uint64_t>::Receiver subscribe_changes(ProfileRuntime& runtime) {
  return runtime.revisions().channel.subscribe();
}

}  // namespace kestrova::runtime
