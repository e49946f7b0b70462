#pragma once

// The font families the appearance settings offer: the application's own
// "Alibaba Sans" and every family installed on the machine, merged by name,
// their faces without repeats, the face nearest to a regular one first.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/platform/fonts.hpp"

namespace kestrova::desktop::input::system_fonts {

inline constexpr std::string_view kTaskUnfinished = "读取系统字体的任务未完成。";
inline constexpr std::string_view kReadFailedPrefix = "无法读取系统字体：";

// The fontconfig configuration to read instead of the machine's; tests
// register one.
struct FontConfiguration {
  std::filesystem::path file;
};

struct FontFace {
  std::string id;
  std::string label;
  std::string css_family;
  std::uint16_t weight = 400;
  std::uint16_t stretch = 5;
  std::string style = "normal";
  bool monospaced = false;
};

struct FontFamily {
  std::string family;
  std::string display_name;
  std::vector<FontFace> faces;
};

// The six faces of "Alibaba Sans", in table order.
std::vector<FontFace> builtin_font_faces();

// The built-in family first, then `installed` in order, merged and sorted.
std::vector<FontFamily> merge_families(const std::vector<platform::InstalledFontFace>& installed);

// The machine's fonts (or those of `config_file`) merged; an error is
// kReadFailedPrefix and the layer's text.
std::expected<std::vector<FontFamily>, std::string> system_font_families(
    const std::optional<std::filesystem::path>& config_file = std::nullopt);

nlohmann::json to_json(const std::vector<FontFamily>& families);

}  // namespace kestrova::desktop::input::system_fonts
