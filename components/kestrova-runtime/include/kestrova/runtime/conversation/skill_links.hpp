#pragma once

// Skill links in a prompt: Markdown links whose target is
// "kestrova-skill://invoke?" with a form-encoded query naming the skill's
// `name` and the absolute `path` under which the engine lists it. The prompt
// itself is sent unchanged; each link becomes one skill item of the turn.

#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime::skill_links {

using core::TextResult;

inline constexpr std::string_view kSkillLinkMarker = "](kestrova-skill://invoke?";

inline constexpr std::string_view kLinkIncomplete = "技能引用不完整，请重新选择";
inline constexpr std::string_view kLinkInvalid = "技能引用无效";
inline constexpr std::string_view kNameMissing = "技能名称缺失";
inline constexpr std::string_view kPathMissing = "技能路径缺失";
inline constexpr std::string_view kIdentityInvalid = "技能身份无效，请重新选择";

struct SkillLink {
  std::string name;
  std::string path;
  bool operator==(const SkillLink&) const = default;
};

// The skills the prompt links, ordered by the name's bytes, then by the path
// component by component, each pair once; empty without links. The first
// faulty link fails the whole parse with its text.
TextResult<std::vector<SkillLink>> parse_skill_links(std::string_view prompt);

}  // namespace kestrova::runtime::skill_links
