#pragma once

// Blocking work of the runtime's coroutines (the execution gate, the store,
// the market-data check) handed to the worker pool of the runtime's launch
// context, so that the threads that run coroutines never block on it.

#include <functional>
#include <memory>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::runtime_workers {

// Runs `work` on the launch context's worker pool and resumes the caller when
// it has ended; an exception of `work` is rethrown in the caller. The work
// keeps the runtime alive and runs to its end even when the caller is
// aborted, so it must own what it touches. Without a launch context (a
// runtime that launches nothing) the work runs in the caller.
base::Awaitable<void> run(std::shared_ptr<ProfileRuntime> runtime, std::function<void()> work);

}  // namespace kestrova::runtime::runtime_workers
