/*
 * Waits for the runtime's studio work lock, giving an error instead of a guard once damaged.
 */
#include "kestrova/runtime/profiles/studio_work.hpp"

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::studio_work {

core::TextResult<StudioLock::Guard> lock_work(ProfileRuntime& runtime) { return runtime.slots().studio_work_lock.lock(); }

}  // namespace kestrova::runtime::studio_work
