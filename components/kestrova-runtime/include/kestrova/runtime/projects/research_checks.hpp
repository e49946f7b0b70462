#pragma once

// The checks of a research candidate before it may become the active
// version: its front end is built (or reused) by project_build, then its back
// end is synced by the managed uv into a throwaway environment and the
// research service's "verify" runs there. Everything goes to the caller's
// log. The check directory, checks/short(random UUID) below the research
// cache, is ephemeral: it is gone when the checks end, however they end.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/profiles/research_build_error.hpp"
#include "kestrova/runtime/projects/research_build.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::research_checks {

inline constexpr std::string_view kNoUvMessage = "缺少受管 uv，候选未激活";
inline constexpr std::string_view kNoPythonMessage = "缺少受管 Python，候选未激活";

// The managed tools (each may be missing), the research cache root and
// whether the tools must stay offline.
struct CheckTools {
  std::optional<std::filesystem::path> node;
  std::optional<std::filesystem::path> uv;
  std::optional<std::filesystem::path> python;
  std::filesystem::path cache_root;
  bool offline = false;
};

// The checks of `source` with `tools`; answers the build directory.
base::Awaitable<BuildResult<std::filesystem::path>> run_checks(research_build::BuildHost host, CheckTools tools,
                                                               std::filesystem::path source,
                                                               std::filesystem::path log);

// The checks with `runtime`'s managed tools, research cache and launch
// context, offline while the studio activation flag is set.
base::Awaitable<BuildResult<std::filesystem::path>> run_candidate_checks(std::shared_ptr<ProfileRuntime> runtime,
                                                                         std::filesystem::path source,
                                                                         std::filesystem::path log);

}  // namespace kestrova::runtime::research_checks
