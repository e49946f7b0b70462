/*
 * Lists the installed font faces through fontconfig and turns its patterns into plain names and
 * numbers. installed_font_faces loads a configuration, either the given file or the default one,
 * asks for all fonts with a fixed set of properties, and fills one face from each pattern it does
 * not skip, using the small helpers. Strings that fontconfig hands out belong to the patterns, so
 * they are copied before the font set is released.
 */
#include "kestrova/platform/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <utility>

namespace kestrova::platform {

namespace {

struct FontsConfigRelease {
  void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct FontsSetRelease {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

// The names of `object` with their languages (`lang_object`), in order.
std::vector<std::pair<std::string, std::string>> fonts_names(FcPattern* pattern, const char* object, const char* lang_object) {
  std::vector<std::pair<std::string, std::string>> names;
  // Value i of the languages belongs to name i; a name without one keeps an empty language. The
  // first index with no name ends the list.
  for (int i = 0;; ++i) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(pattern, object, i, &name) != FcResultMatch) break;
    FcChar8* lang = nullptr;
    std::string language;
    if (lang_object != nullptr && FcPatternGetString(pattern, lang_object, i, &lang) == FcResultMatch) {
      language = reinterpret_cast<const char*>(lang);
    }
    names.emplace_back(reinterpret_cast<const char*>(name), std::move(language));
  }
  return names;
}

// Gives the first or, with `last`, the final name in exactly that language, and an empty string
// when there is none. With "Foo" and "Foo Light" both marked "en", the first is "Foo" and the last
// "Foo Light".
std::string fonts_pick(const std::vector<std::pair<std::string, std::string>>& names, std::string_view language, bool last) {
  std::string found;
  for (const auto& [name, lang] : names) {
    if (lang != language) continue;
    found = name;
    if (!last) break;
  }
  return found;
}

std::string fonts_first_string(FcPattern* pattern, const char* object) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || value == nullptr) return {};
  return reinterpret_cast<const char*>(value);
}

std::uint16_t fonts_stretch(int width) {
  // FC_WIDTH's named widths, ultra-condensed (50) to ultra-expanded (200).
  constexpr int widths[] = {50, 63, 75, 87, 100, 113, 125, 150, 200};
  std::uint16_t best = 5;
  int distance = 1000;
  // The nearest named width gives a number from 1 to 9. For 80, 75 is 5 away and 87 is 7 away, so
  // the answer is 4; on a tie, as with 81, the strict test keeps the narrower one.
  for (int i = 0; i < 9; ++i) {
    const int d = width > widths[i] ? width - widths[i] : widths[i] - width;
    if (d < distance) {
      distance = d;
      best = static_cast<std::uint16_t>(i + 1);
    }
  }
  return best;
}

}  // namespace

std::expected<std::vector<InstalledFontFace>, std::string> installed_font_faces(
    const std::optional<std::filesystem::path>& config_file) {
  std::unique_ptr<FcConfig, FontsConfigRelease> config;
  if (config_file) {
    // A newly created configuration has no font set, so the file is parsed first and the set built
    // from it; the other branch gets both from one call.
    config.reset(FcConfigCreate());
    if (!config) return std::unexpected(std::string("fontconfig: cannot create a configuration"));
    if (!FcConfigParseAndLoad(config.get(), reinterpret_cast<const FcChar8*>(config_file->c_str()), FcTrue)) {
      return std::unexpected("fontconfig: cannot load " + config_file->string());
    }
    if (!FcConfigBuildFonts(config.get())) return std::unexpected(std::string("fontconfig: cannot build the font set"));
  } else {
    config.reset(FcInitLoadConfigAndFonts());
    if (!config) return std::unexpected(std::string("fontconfig: cannot load the configuration"));
  }
  // A pattern with no properties matches every font. The object set names what the returned
  // patterns carry, so a property read below must be listed in it.
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> all(FcPatternCreate(), &FcPatternDestroy);
  std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
      FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_STYLE, FC_STYLELANG, FC_FULLNAME, FC_POSTSCRIPT_NAME, FC_WEIGHT, FC_WIDTH,
                       FC_SLANT, FC_SPACING, FC_VARIABLE, FC_FILE, FC_INDEX, nullptr),
      &FcObjectSetDestroy);
  if (!all || !objects) return std::unexpected(std::string("fontconfig: out of memory"));
  std::unique_ptr<FcFontSet, FontsSetRelease> set(FcFontList(config.get(), all.get(), objects.get()));
  if (!set) return std::unexpected(std::string("fontconfig: cannot list the fonts"));

  std::vector<InstalledFontFace> faces;
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* pattern = set->fonts[i];
    FcBool variable = FcFalse;
    // The variable font itself; its named instances are listed as faces.
    if (FcPatternGetBool(pattern, FC_VARIABLE, 0, &variable) == FcResultMatch && variable) continue;
    const auto families = fonts_names(pattern, FC_FAMILY, FC_FAMILYLANG);
    if (families.empty()) continue;
    InstalledFontFace face;
    // The family falls back to the first name in whatever language; the display and CSS names then
    // fall back to the family, which must therefore be settled first.
    face.family = fonts_pick(families, "en", false);
    if (face.family.empty()) face.family = families.front().first;
    face.display_name = fonts_pick(families, "zh-cn", false);
    if (face.display_name.empty()) face.display_name = face.family;
    face.css_family = fonts_pick(families, "en", true);
    if (face.css_family.empty()) face.css_family = face.family;
    const auto styles = fonts_names(pattern, FC_STYLE, FC_STYLELANG);
    face.label = fonts_pick(styles, "en", false);
    if (face.label.empty() && !styles.empty()) face.label = styles.front().first;
    // The id is the PostScript name, else the full name, else family and label joined, as in
    // "Foo/Bold"; the last form needs both fields already set.
    face.id = fonts_first_string(pattern, FC_POSTSCRIPT_NAME);
    if (face.id.empty()) face.id = fonts_first_string(pattern, FC_FULLNAME);
    if (face.id.empty()) face.id = face.family + "/" + face.label;
    double weight = FC_WEIGHT_REGULAR;
    if (FcPatternGetDouble(pattern, FC_WEIGHT, 0, &weight) != FcResultMatch) {
      int whole = FC_WEIGHT_REGULAR;
      if (FcPatternGetInteger(pattern, FC_WEIGHT, 0, &whole) == FcResultMatch) weight = whole;
    }
    const double open_type = FcWeightToOpenTypeDouble(weight);
    // Fontconfig's scale becomes OpenType's (regular 80 gives 400, bold 200 gives 700), held
    // within 1 to 999. The added 0.5 rounds, since the cast cuts the fraction.
    face.weight = static_cast<std::uint16_t>(open_type < 1 ? 1 : open_type > 999 ? 999 : open_type + 0.5);
    // A failed get leaves the variable as it was, so a missing width stays at 100 and gives
    // stretch 5; slant works the same way.
    int width = FC_WIDTH_NORMAL;
    (void)FcPatternGetInteger(pattern, FC_WIDTH, 0, &width);
    face.stretch = fonts_stretch(width);
    int slant = FC_SLANT_ROMAN;
    (void)FcPatternGetInteger(pattern, FC_SLANT, 0, &slant);
    face.style = slant == FC_SLANT_OBLIQUE ? "oblique" : slant == FC_SLANT_ITALIC ? "italic" : "normal";
    int spacing = FC_PROPORTIONAL;
    face.monospaced = FcPatternGetInteger(pattern, FC_SPACING, 0, &spacing) == FcResultMatch && spacing == FC_MONO;
    faces.push_back(std::move(face));
  }
  return faces;
}

}  // namespace kestrova::platform
