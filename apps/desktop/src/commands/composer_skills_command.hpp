#pragma once

// "composer_skills": the skills a turn of the composer's conversation could
// use, asked of an engine of its own that is launched for the call, given the
// profile's skill context as a turn would be, and always shut down again.

#include <filesystem>
#include <memory>
#include <string>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::codex {
class AgentEngine;
}

namespace kestrova::desktop::commands::composer_skills {

// The part of the command on its launched engine: initialise it, apply the
// profile's skill context for `workspace`, list the workspace's skills, then
// shut the engine down whatever happened. Answers the compact JSON of the
// composer's entries and the catalog's errors; else the first failure's
// text, or, when only the shutdown failed, the shutdown's. `engine` must
// outlive the call.
base::Awaitable<core::TextResult<std::string>> on_engine(std::shared_ptr<runtime::ProfileRuntime> runtime,
                                                         codex::AgentEngine& engine,
                                                         std::filesystem::path workspace);

}  // namespace kestrova::desktop::commands::composer_skills
