#pragma once

// The profile's studio work lock: one research-project operation of the
// profile at a time (pending sources, repair materials, session pruning,
// market-data location changes, cache retention). Held by blocking work on a
// worker thread, never across a suspension point.

#include <mutex>

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::studio_work {

// Waits for the runtime's studio work mutex; released when the guard ends.
std::unique_lock<std::mutex> lock_work(ProfileRuntime& runtime);

}  // namespace kestrova::runtime::studio_work
