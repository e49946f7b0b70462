#pragma once

// The fonts installed on this machine, read through fontconfig: one record
// per face of a font file, in the order of the font set.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::platform {

struct InstalledFontFace {
  std::string family;        // the first English family name (else the first one)
  std::string display_name;  // the simplified-Chinese family name, else `family`
  std::string css_family;    // the last English family name: what a page matches
  std::string id;            // the PostScript name, else the full name, else family "/" label
  std::string label;         // the English style name (else the first one)
  std::uint16_t weight = 400;  // OpenType weight, 1..999
  std::uint16_t stretch = 5;   // 1 (ultra-condensed) .. 9 (ultra-expanded)
  std::string style = "normal";  // "normal", "italic" or "oblique"
  bool monospaced = false;
};

// Every face of the fonts that `config_file` (a fontconfig configuration)
// declares, or of the machine's configuration when none is given. The error
// names what failed.
std::expected<std::vector<InstalledFontFace>, std::string> installed_font_faces(
    const std::optional<std::filesystem::path>& config_file = std::nullopt);

}  // namespace kestrova::platform
