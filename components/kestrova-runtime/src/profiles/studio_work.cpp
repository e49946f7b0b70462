#include "kestrova/runtime/profiles/studio_work.hpp"

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::studio_work {

std::unique_lock<std::mutex> lock_work(ProfileRuntime& runtime) {
  return std::unique_lock(runtime.slots().studio_work_mutex);
}

}  // namespace kestrova::runtime::studio_work
