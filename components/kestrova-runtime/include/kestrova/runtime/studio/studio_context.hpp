#pragma once

// What turns and thread copies ask about a profile's research project: the
// active research source, the research environment text, and the agent
// skills an engine may use in a workspace.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::codex {
struct SkillCatalog;
}

namespace kestrova::runtime::studio_context {

// The only system skills that stay switched on, by exact name.
inline constexpr std::string_view kAllowedSystemSkills[] = {"review-agent", "skill-creator", "skill-installer"};
// The engine version the skill catalog file names.
inline constexpr std::string_view kCatalogEngine = "codex-cli 0.164.0";

// The texts of write_state_json.
inline constexpr std::string_view kDataFolderInvalid = "数据目录无效";
inline constexpr std::string_view kDataFolderNotCreated = "无法创建数据目录";
inline constexpr std::string_view kRecordNotCreated = "无法创建数据记录";
inline constexpr std::string_view kRecordNotSaved = "无法保存数据记录";
inline constexpr std::string_view kVersionNotSwitched = "无法切换数据版本";

// active_research_source lives with the runtime (profiles/active_source.hpp),
// where the research services below the studio reach it too.

// The research environment text for a source and a results folder: the
// fixed instruction text, then the compact JSON object of the research
// locations and capabilities (keys in byte order). Paths are reported
// whether or not they exist; a path that is not valid UTF-8 fails with
// core::kInvalidPathTextMessage. `thread_worktree` selects the source kind
// "thread_worktree" (a copy the agent may change) over "account_source".
TextResult<std::string> build_context(const ProfileRuntime& runtime, const std::filesystem::path& source,
                                      const std::filesystem::path& results, bool thread_worktree);

// The context of a thread without a work tree of its own: empty without an
// active source, else the active source with "worktrees/outputs" under the
// research root as results, kind "account_source".
TextResult<std::string> thread_worktree_context(const ProfileRuntime& runtime);

// ".agents/skills" under `source` when that is an existing folder.
std::vector<std::filesystem::path> project_skill_root(const std::optional<std::filesystem::path>& source);

// Whether the catalog entry is a system skill: scope "system", or its
// SKILL.md lies in a skill folder inside a folder named ".system".
bool is_system_skill(std::string_view scope, const std::filesystem::path& skill_file);

// The catalog as a JSON value whose objects have their keys in byte order,
// absent values null; core::kInvalidPathTextMessage for a path that is not
// valid UTF-8.
TextResult<nlohmann::json> serialize_catalog(const codex::SkillCatalog& catalog);

// Writes `value` in its compact form to `path`, replacing the file in one
// rename so that readers see the old or the new whole file. Refuses a link
// on the path (core::kLinkRefusedMessage); creates the missing folders.
TextResult<> write_state_json(const std::filesystem::path& path, const nlohmann::json& value);

// Hands the engine its extra skill roots (the source's own skills first,
// then the product's manual skill, installed on the runtime's workers),
// lists the skills of `cwd` and switches off every enabled system skill
// outside kAllowedSystemSkills. With a `source`, the catalog as it then
// stands is recorded in "research/state/skills.json" of the profile. `engine`
// must be initialised and outlive the call. The first failure ends it with
// its text (an engine failure with its display text); skills.json is then
// left as it was.
base::Awaitable<TextResult<>> load_skill_context(std::shared_ptr<ProfileRuntime> runtime, codex::AgentEngine& engine,
                                                 std::filesystem::path cwd,
                                                 std::optional<std::filesystem::path> source);

}  // namespace kestrova::runtime::studio_context
