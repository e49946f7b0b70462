/*
 * Turns a skill catalog into the list shown in the composer. Disabled skills and system skills
 * outside a fixed table are left out, labels and descriptions are chosen, and small icons are
 * embedded as data URLs. The entries are then sorted by rank and label and can be serialized
 * together with the catalog's errors. Building the list reads icon files from disk; an icon that
 * fails a check is omitted while its skill stays.
 */
#include "kestrova/codex/skill_entries.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "kestrova/base/base64.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/platform/whole_files.hpp"

namespace kestrova::codex::skills {

namespace fs = std::filesystem;

namespace skill_entries {

struct ShownSystemSkill {
  std::string_view name;
  std::string_view label;  // empty: the skill's own
  std::string_view description;
};

// This table is also the filter: an enabled system skill that is not named here is not shown. Its
// description replaces the skill's own, while a label does so when it is not empty.
constexpr std::array<ShownSystemSkill, 3> kShownSystemSkills = {{
    {"skill-creator", "", "创建或修改技能"},
    {"skill-installer", "", "从官方技能库或其他仓库安装技能"},
    {"review-agent", "代码审查", "检查代码改动，找出可修复的问题"},
}};

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<MediaType, 5> kIconTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
}};

bool is_system_skill(const SkillMetadata& skill) {
  // The second test looks two levels up from the skill's file: for
  // /s/.system/review-agent/SKILL.md the parents are /s/.system/review-agent and /s/.system, whose
  // last component matches.
  return skill.scope == "system" || fs::path(skill.path).parent_path().parent_path().filename() == ".system";
}

const ShownSystemSkill* shown_system_skill(std::string_view name) {
  for (const ShownSystemSkill& shown : kShownSystemSkills) {
    if (shown.name == name) return &shown;
  }
  return nullptr;
}

// Whether `inner` lies below `outer`, component by component.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (in == inner.end() || *in != *out) return false;
  }
  return in != inner.end();
}

// The type comes from the file name alone: "logo.PNG" gives "png" and then image/png. A name
// without an extension, such as ".svg", gives nothing. The returned view points into the constant
// table, so it outlives the local string.
std::optional<std::string_view> icon_media_type(const fs::path& file) {
  std::string extension = file.extension().string();
  if (extension.empty()) return std::nullopt;
  extension.erase(0, 1);  // the "."
  if (!base::is_valid_utf8(extension)) return std::nullopt;
  extension = base::ascii_lower(extension);
  for (const MediaType& known : kIconTypes) {
    if (known.extension == extension) return known.type;
  }
  return std::nullopt;
}

// The file's bytes when it holds at most kMaxIconBytes. One byte more is
// asked for, so a file that grew after its size was looked at is refused too.
std::optional<std::string> read_bounded(const fs::path& file) {
  auto bytes = platform::read_file(file, kMaxIconBytes + 1);
  if (!bytes || bytes->size() > kMaxIconBytes) return std::nullopt;
  return std::move(*bytes);
}

// The composer rank of a skill's name.
int composer_rank(std::string_view name) {
  if (name == "kestrova-manual") return 0;
  if (name == "skill-creator") return 1;
  return 2;
}

// Label order: the UTF-8 bytes as unsigned values, a prefix first.
bool label_before(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Whether plain char is signed depends on the platform. The first byte of "代", 0xE4, would be
    // -28 as a signed char and sort before "a" (97); as unsigned it is 228 and sorts after.
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace skill_entries

std::vector<ComposerSkillEntry> system_skill_display(const std::vector<SkillMetadata>& skills) {
  std::vector<ComposerSkillEntry> entries;
  for (const SkillMetadata& skill : skills) {
    if (!skill.enabled) continue;
    // Stays null for skills that are not system skills, so one that merely shares a name with a
    // table row keeps its own label and description.
    const skill_entries::ShownSystemSkill* shown = nullptr;
    if (skill_entries::is_system_skill(skill)) {
      shown = skill_entries::shown_system_skill(skill.name);
      if (shown == nullptr) continue;
    }
    const std::optional<SkillInterface>& ui = skill.interface;
    std::string label = ui && ui->display_name ? *ui->display_name : skill.name;
    if (shown != nullptr && !shown->label.empty()) label = std::string(shown->label);
    std::string description = ui && ui->short_description ? *ui->short_description : skill.description;
    if (shown != nullptr) description = std::string(shown->description);
    entries.push_back(ComposerSkillEntry{.name = skill.name,
                                         .path = skill.path,
                                         .label = std::move(label),
                                         .description = std::move(description),
                                         .icon = image_data_url(skill)});
  }
  return entries;
}

ComposerSkillsResult collect_sorted_records(const SkillCatalog& catalog) {
  ComposerSkillsResult result{.skills = system_skill_display(catalog.skills), .errors = catalog.errors};
  // Stable, so entries with equal rank and label keep their catalog order.
  std::stable_sort(result.skills.begin(), result.skills.end(),
                   [](const ComposerSkillEntry& a, const ComposerSkillEntry& b) {
                     const int rank_a = skill_entries::composer_rank(a.name);
                     const int rank_b = skill_entries::composer_rank(b.name);
                     if (rank_a != rank_b) return rank_a < rank_b;
                     return skill_entries::label_before(a.label, b.label);
                   });
  return result;
}

std::expected<std::string, std::string> serialize(const ComposerSkillsResult& result) {
  bool valid = true;
  // Paths are checked first because they may hold arbitrary bytes on disk, and JSON text has to be
  // valid UTF-8.
  for (const ComposerSkillEntry& entry : result.skills) valid = valid && base::is_valid_utf8(entry.path);
  for (const SkillDiagnostic& error : result.errors) valid = valid && base::is_valid_utf8(error.path);
  if (!valid) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return base::json::to_string(result);
}

std::optional<std::string> image_data_url(const SkillMetadata& skill) {
  if (!skill.interface || !skill.interface->icon_small) return std::nullopt;
  std::error_code error;
  const fs::path folder = fs::canonical(fs::path(skill.path).parent_path(), error);
  if (error) return std::nullopt;
  // canonical resolves ".." and symbolic links before the containment test, so a link inside the
  // folder that leads outside is refused. An absolute icon path replaces the folder in the join
  // and has to pass the same test.
  const fs::path icon = fs::canonical(folder / *skill.interface->icon_small, error);
  if (error || !skill_entries::lies_inside(icon, folder)) return std::nullopt;
  const fs::file_status status = fs::status(icon, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  // Looking at the size first avoids reading a file already known to be too large; read_bounded
  // checks the limit again on the bytes it gets.
  const std::uintmax_t size = fs::file_size(icon, error);
  if (error || size > kMaxIconBytes) return std::nullopt;
  // Uses the resolved path, so a link named a.png that leads to b.svg is typed as SVG.
  const auto type = skill_entries::icon_media_type(icon);
  if (!type) return std::nullopt;
  auto bytes = skill_entries::read_bounded(icon);
  if (!bytes) return std::nullopt;
  return "data:" + std::string(*type) + ";base64," + base::base64_encode(*bytes);
}

}  // namespace kestrova::codex::skills
