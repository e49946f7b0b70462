/*
 * Builds the font list for the settings by merging the application's own faces with the installed
 * ones. system_font_families reads the machine's fonts and passes them to merge_families, which
 * groups faces by family name, drops repeated ids and sorts each family. to_json then writes the
 * result for the front end.
 */
#include "input/system_fonts.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "kestrova/base/text.hpp"

namespace kestrova::desktop::input::system_fonts {

namespace {

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 6> kBuiltinFaces{{
    {"Regular", 400}, {"Light", 300}, {"Medium", 500}, {"Bold", 700}, {"Heavy", 800}, {"Black", 900}}};

// Absolute difference: with centre 400, weights 300 and 500 are both 100 away.
int system_fonts_distance(int value, int centre) { return value > centre ? value - centre : centre - value; }

}  // namespace

// The id is made from the label, as in "AlibabaSans-Regular"; all six share one CSS family and
// differ by weight.
std::vector<FontFace> builtin_font_faces() {
  std::vector<FontFace> faces;
  for (const auto& [label, weight] : kBuiltinFaces) {
    faces.push_back(FontFace{"AlibabaSans-" + std::string(label), std::string(label), "Kestrova Alibaba Sans", weight, 5,
                             "normal", false});
  }
  return faces;
}

std::vector<FontFamily> merge_families(const std::vector<platform::InstalledFontFace>& installed) {
  std::map<std::string, FontFamily> families;  // by lower-cased name, byte order
  const auto add = [&](const std::string& family, const std::string& display, const FontFace& face) {
    // The first record of a family sets its spelling and display name. An installed "alibaba sans"
    // therefore joins the built-in family under the built-in name.
    auto [it, made] = families.try_emplace(base::to_lower_full(family), FontFamily{family, display, {}});
    auto& faces = it->second.faces;
    // The first face with an id stays, so built-in faces win over installed ones with the same id.
    if (std::none_of(faces.begin(), faces.end(), [&](const FontFace& f) { return f.id == face.id; })) faces.push_back(face);
  };
  for (const auto& face : builtin_font_faces()) add("Alibaba Sans", "Alibaba Sans", face);
  for (const auto& record : installed) {
    add(record.family, record.display_name,
        FontFace{record.id, record.label, record.css_family, record.weight, record.stretch, record.style, record.monospaced});
  }
  std::vector<FontFamily> list;
  for (auto& [key, family] : families) {
    // Upright faces come first, then those nearest to stretch 5, then to weight 400, with the
    // lighter one on a tie. Weights 300, 400, 500 and 700 become 400, 300, 500, 700. The id
    // decides between equal ranks, which keeps the order independent of the input's.
    std::stable_sort(family.faces.begin(), family.faces.end(), [](const FontFace& a, const FontFace& b) {
      const auto rank = [](const FontFace& f) {
        return std::tuple(f.style == "normal" ? 0 : 1, system_fonts_distance(f.stretch, 5), system_fonts_distance(f.weight, 400),
                          static_cast<int>(f.weight));
      };
      if (rank(a) != rank(b)) return rank(a) < rank(b);
      return a.id < b.id;
    });
    // Families leave in the map's key order, that is by lower-cased name.
    list.push_back(std::move(family));
  }
  return list;
}

std::expected<std::vector<FontFamily>, std::string> system_font_families(
    const std::optional<std::filesystem::path>& config_file) {
  auto installed = platform::installed_font_faces(config_file);
  if (!installed) return std::unexpected(std::string(kReadFailedPrefix) + installed.error());
  return merge_families(*installed);
}

nlohmann::json to_json(const std::vector<FontFamily>& families) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& family : families) {
    nlohmann::json faces = nlohmann::json::array();
    for (const auto& face : family.faces) {
      faces.push_back({{"id", face.id}, {"label", face.label}, {"css_family", face.css_family}, {"weight", face.weight},
                       {"stretch", face.stretch}, {"style", face.style}, {"monospaced", face.monospaced}});
    }
    list.push_back({{"family", family.family}, {"display_name", family.display_name}, {"faces", std::move(faces)}});
  }
  return list;
}

}  // namespace kestrova::desktop::input::system_fonts
