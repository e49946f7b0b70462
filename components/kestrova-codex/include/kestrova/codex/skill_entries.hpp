#pragma once

// The composer's skill entries: what the message composer shows for each
// skill the engine lists. The engine's own system skills are hidden except
// three, which carry Chinese descriptions ("review-agent" also a Chinese
// label). Everything here reads only the listing and the icon files.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/codex/protocol_records.hpp"

namespace kestrova::codex::skills {

struct ComposerSkillEntry {
  std::string name;
  std::string path;  // the skill's SKILL.md, as listed
  std::string label;
  std::string description;
  std::optional<std::string> icon;  // a "data:" URL
  bool operator==(const ComposerSkillEntry&) const = default;
};

// The largest small icon that is shown, in bytes.
inline constexpr std::size_t kMaxIconBytes = 262144;

// One entry per enabled skill, in the listing's order. A skill is a system
// skill when its scope is "system" or its folder lies directly in a folder
// named ".system"; of those only "skill-creator", "skill-installer" and
// "review-agent" are shown.
std::vector<ComposerSkillEntry> system_skill_display(const std::vector<SkillMetadata>& skills);

// The skill's small icon as "data:<type>;base64,<bytes>", or none: no
// `iconSmall`; a file that is missing, not a regular file, outside the
// skill's folder once links are resolved (".." or an absolute path cannot
// reach other files), larger than kMaxIconBytes (also when it grows while
// read), or whose extension is not png, jpg, jpeg, webp or svg (any letter
// case). Never an error.
std::optional<std::string> image_data_url(const SkillMetadata& skill);

}  // namespace kestrova::codex::skills

template <>
struct kestrova::base::json::Describe<kestrova::codex::skills::ComposerSkillEntry> {
  using T = kestrova::codex::skills::ComposerSkillEntry;
  static constexpr std::string_view name = "ComposerSkillEntry";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("path", &T::path),
      field("label", &T::label),
      field("description", &T::description),
      field("icon", &T::icon),
  };
};
