#include "kestrova/runtime/studio/studio_context.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/product_skills.hpp"

namespace kestrova::runtime::studio_context {

namespace fs = std::filesystem;

TextResult<std::string> build_context(const ProfileRuntime&, const fs::path&, const fs::path&, bool) {
  return std::unexpected(std::string(kBuildContextNotReady));
}

bool is_system_skill(std::string_view scope, const fs::path& skill_file) {
  return scope == "system" || skill_file.parent_path().parent_path().filename() == ".system";
}

boost::asio::awaitable<TextResult<>> load_skill_context(std::shared_ptr<ProfileRuntime> runtime,
                                                        codex::AgentEngine& engine, fs::path cwd,
                                                        std::optional<fs::path> source) {
  if (source) co_return std::unexpected(std::string(kSourceSkillsNotReady));
  auto context = runtime->launch_context();
  if (!context || context->workers == nullptr) co_return std::unexpected(std::string(kLaunchContextMissing));
  auto install = [runtime] { return product_skills::install_manual_skill(*runtime); };
  auto manual = co_await context->workers->run_blocking(std::move(install));
  if (!manual) co_return std::unexpected(std::move(manual.error()));

  std::vector<fs::path> roots{std::move(*manual)};
  if (auto set = co_await engine.skills_extra_roots_set(std::move(roots)); !set) {
    co_return std::unexpected(set.error().display());
  }
  auto catalog = co_await engine.skills_list(cwd);
  if (!catalog) co_return std::unexpected(catalog.error().display());
  for (auto& skill : catalog->skills) {
    if (!skill.enabled || !is_system_skill(skill.scope, skill.path)) continue;
    if (std::find(std::begin(kAllowedSystemSkills), std::end(kAllowedSystemSkills), skill.name) !=
        std::end(kAllowedSystemSkills)) {
      continue;
    }
    if (auto off = co_await engine.skills_config_write(cwd, skill.path, false); !off) {
      co_return std::unexpected(off.error().display());
    }
    skill.enabled = false;
  }
  co_return TextResult<>{};
}

}  // namespace kestrova::runtime::studio_context
