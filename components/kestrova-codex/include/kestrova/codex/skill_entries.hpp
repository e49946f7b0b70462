#pragma once

// The composer's skill entries: what the message composer shows for each
// skill the engine lists. The engine's own system skills are hidden except
// three, which carry Chinese descriptions ("review-agent" also a Chinese
// label). Everything here reads only the listing and the icon files.

#include <expected>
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

// The composer's answer: the entries in composer order, and the catalog's
// loading errors unchanged, in the catalog's order.
struct ComposerSkillsResult {
  std::vector<ComposerSkillEntry> skills;
  std::vector<SkillDiagnostic> errors;
};

// The largest small icon that is shown, in bytes.
inline constexpr std::size_t kMaxIconBytes = 262144;

// One entry per enabled skill, in the listing's order. A skill is a system
// skill when its scope is "system" or its folder lies directly in a folder
// named ".system"; of those only "skill-creator", "skill-installer" and
// "review-agent" are shown.
std::vector<ComposerSkillEntry> system_skill_display(const std::vector<SkillMetadata>& skills);

// The catalog's entries (system_skill_display) in composer order: the
// manual skill "kestrova-manual" first, then "skill-creator", then the rest;
// within each of these ranks by label, byte by byte (a prefix first). The
// sort is stable, so entries equal in both keys keep the catalog's order.
ComposerSkillsResult collect_sorted_records(const SkillCatalog& catalog);

// The compact JSON text of the answer, keys in field order; "path contains
// invalid UTF-8 characters" when a path (of an entry or of an error) is not
// UTF-8, which JSON cannot carry.
std::expected<std::string, std::string> serialize(const ComposerSkillsResult& result);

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

template <>
struct kestrova::base::json::Describe<kestrova::codex::skills::ComposerSkillsResult> {
  using T = kestrova::codex::skills::ComposerSkillsResult;
  static constexpr std::string_view name = "ComposerSkillsResult";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("skills", &T::skills),
      field("errors", &T::errors),
  };
};
