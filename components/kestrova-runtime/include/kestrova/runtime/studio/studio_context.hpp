#pragma once

// What turns and thread copies ask about a profile's research project: the
// active research source, the research environment text, and the agent
// skills an engine may use in a workspace.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::studio_context {

// The only system skills that stay switched on, by exact name.
inline constexpr std::string_view kAllowedSystemSkills[] = {"review-agent", "skill-creator", "skill-installer"};
inline constexpr std::string_view kBuildContextNotReady = "研究环境说明尚未就绪，无法向会话说明研究工程";
inline constexpr std::string_view kSourceSkillsNotReady = "研究工程的技能目录尚未就绪，无法加载研究工程技能";

// active_research_source lives with the runtime (profiles/active_source.hpp),
// where the research services below the studio reach it too.

// The research environment text for a source and a results folder. Built
// with the research studio; until then every call answers
// kBuildContextNotReady.
TextResult<std::string> build_context(const ProfileRuntime& runtime, const std::filesystem::path& source,
                                      const std::filesystem::path& results, bool thread_worktree);

// Whether the catalog entry is a system skill: scope "system", or its
// SKILL.md lies in a skill folder inside a folder named ".system".
bool is_system_skill(std::string_view scope, const std::filesystem::path& skill_file);

// Hands the engine its extra skill roots (the product's manual skill,
// installed on the runtime's workers), lists the skills of `cwd` and
// switches off every enabled system skill outside kAllowedSystemSkills.
// Writes nothing. `engine` must be initialised and outlive the call. With a
// `source` the project's own skills would come first and the catalog be
// recorded; that arrives with the research studio and answers
// kSourceSkillsNotReady. Engine failures answer their display text.
base::Awaitable<TextResult<>> load_skill_context(std::shared_ptr<ProfileRuntime> runtime, codex::AgentEngine& engine,
                                                 std::filesystem::path cwd,
                                                 std::optional<std::filesystem::path> source);

}  // namespace kestrova::runtime::studio_context
