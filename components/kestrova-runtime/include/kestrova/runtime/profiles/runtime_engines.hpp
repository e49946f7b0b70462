#pragma once

// Launching an engine for a service of the runtime, through the runtime's
// launch context.

#include <memory>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::codex {
class CodexEngine;
}

namespace kestrova::runtime::runtime_engines {

// The started (not initialised) engine, or the launch failure's display
// text; kLaunchContextMissing without a launch context.
base::Awaitable<TextResult<std::shared_ptr<codex::CodexEngine>>> launch(ProfileRuntime& runtime,
                                                                        codex::EngineLaunch launch);

}  // namespace kestrova::runtime::runtime_engines
