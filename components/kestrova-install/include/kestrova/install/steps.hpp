#pragma once

// The durable steps of the setup program: every operation that changes the disk or the registry
// for an install (a folder made, a file copied, renamed or removed, a JSON file written, a registry
// value written or deleted) reports the step right after it with step_reached. Without a hook
// (the setup program and the desktop) a step does nothing and never fails; the crash tests'
// build of the setup program installs a hook that ends the process at a chosen step or fails it,
// so that every point between two steps is reached once.

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::install {

using StepHook = core::TextResult<> (*)();

// The hook's outcome, or success without one. A failure is the step's I/O text, which the caller
// returns as the failure of the operation whose step it was.
core::TextResult<> step_reached();

// Installs `hook` (none: no hook) for the rest of the process.
void set_step_hook(StepHook hook);

}  // namespace kestrova::install
