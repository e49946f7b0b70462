/*
 * Converts skill records between JSON and their C++ form. One key table drives both directions for
 * the interface record: writing uses the camel-case names, while reading takes either spelling.
 * The catalog writer checks its paths before it produces any text.
 */
#include "kestrova/codex/protocol_records.hpp"

#include <array>

#include "kestrova/base/text.hpp"

namespace kestrova::base::json {

namespace {

struct InterfaceKey {
  std::string_view camel;
  std::string_view snake;
  std::optional<std::string> codex::SkillInterface::*member;
};

// A row's position is also its slot in the reader's seen array, so a new field needs just a new
// row here.
constexpr std::array<InterfaceKey, 3> kInterfaceKeys{{
    {"displayName", "display_name", &codex::SkillInterface::display_name},
    {"shortDescription", "short_description", &codex::SkillInterface::short_description},
    {"iconSmall", "icon_small", &codex::SkillInterface::icon_small},
}};

}  // namespace

void Codec<codex::SkillInterface>::write(Writer& w, const codex::SkillInterface& value) {
  w.begin_object();
  for (const auto& key : kInterfaceKeys) {
    w.key(key.camel);
    Codec<std::optional<std::string>>::write(w, value.*(key.member));
  }
  w.end_object();
}

bool Codec<codex::SkillInterface>::read(Reader& r, codex::SkillInterface& out) {
  if (!expect(r, Kind::object, "struct SkillInterface") || !r.begin_object()) return false;
  // Reset first, so fields absent from the input end up empty instead of keeping old values. A
  // failure later on can leave out partly filled.
  out = codex::SkillInterface{};
  std::array<bool, kInterfaceKeys.size()> seen{};
  std::string_view key;
  while (r.next_key(key)) {
    std::size_t index = 0;
    while (index < kInterfaceKeys.size() && key != kInterfaceKeys[index].camel && key != kInterfaceKeys[index].snake) {
      ++index;
    }
    if (index == kInterfaceKeys.size()) {
      // Unknown keys are skipped together with their values, so additional fields do not make the
      // record unreadable.
      if (!r.skip_value()) return false;
      continue;
    }
    // Both spellings share one index: "displayName" followed by "display_name" finds seen[0]
    // already set and fails as a duplicate, reported under the camel-case name.
    if (seen[index]) return r.fail_at_key(detail::duplicate_field(kInterfaceKeys[index].camel));
    seen[index] = true;
    if (!Codec<std::optional<std::string>>::read(r, out.*(kInterfaceKeys[index].member))) return false;
  }
  return r.ok();
}

}  // namespace kestrova::base::json

namespace kestrova::codex {

// The working directory, skill paths, small icon paths and error paths are all checked before the
// writer starts, so one bad path gives an error and no partial JSON.
std::expected<std::string, std::string> write_skill_catalog(const SkillCatalog& catalog, base::json::Layout layout) {
  auto valid = [](const std::string& path) { return base::is_valid_utf8(path); };
  bool all_valid = valid(catalog.cwd);
  for (const auto& skill : catalog.skills) {
    all_valid = all_valid && valid(skill.path) && (!skill.interface || !skill.interface->icon_small ||
                                                   valid(*skill.interface->icon_small));
  }
  for (const auto& error : catalog.errors) all_valid = all_valid && valid(error.path);
  if (!all_valid) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  std::string out;
  base::json::Writer writer(out, layout);
  base::json::Codec<SkillCatalog>::write(writer, catalog);
  return out;
}

}  // namespace kestrova::codex
