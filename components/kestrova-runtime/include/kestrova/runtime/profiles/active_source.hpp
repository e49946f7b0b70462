#pragma once

// The research source a profile works with, asked by the studio and by the
// research services alike.

#include <filesystem>
#include <optional>

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::studio_context {

// The research source in use: the development source when the runtime has
// one, else "source" under the research root, provided the research root's
// "state/active.json" is a regular file (not a link) and the source is an
// existing folder. Never fails.
std::optional<std::filesystem::path> active_research_source(const ProfileRuntime& runtime);

}  // namespace kestrova::runtime::studio_context
