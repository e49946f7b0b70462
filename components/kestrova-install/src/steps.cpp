/*
 * Holds one process-wide hook that is called after completed steps and can stop the operation by
 * returning an error.
 */
#include "kestrova/install/steps.hpp"

#include <atomic>

namespace kestrova::install {

namespace {

std::atomic<StepHook> step_hook{nullptr};

}  // namespace

core::TextResult<> step_reached() {
  // Loaded once, so the null test and the call use the same hook even if another thread replaces
  // it in between.
  const StepHook hook = step_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return {};
  return hook();
}

// Passing nullptr removes the hook, after which each step succeeds.
void set_step_hook(StepHook hook) { step_hook.store(hook, std::memory_order_release); }

}  // namespace kestrova::install
