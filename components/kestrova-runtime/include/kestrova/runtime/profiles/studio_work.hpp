#pragma once

// The profile's studio work lock: one research-project operation of the
// profile at a time (pending sources, repair materials, session pruning,
// market-data location changes, cache retention). Held by blocking work on a
// worker thread, never across a suspension point; taken after the repair
// lock, before the execution gate and the store (profiles/studio_lock.hpp).

#include "kestrova/runtime/profiles/studio_lock.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::studio_work {

// Waits for the runtime's studio work lock; released when the guard ends.
// kPoisonedGate at once after a holder left by an exception.
core::TextResult<StudioLock::Guard> lock_work(ProfileRuntime& runtime);

}  // namespace kestrova::runtime::studio_work
