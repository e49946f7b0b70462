/*
 * Puts paths and flags into the result map as text, replacing an earlier value under the same key.
 */
#include "kestrova/install/result_values.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::install {

// Meant for display: unlike the JSON writers, it accepts a path that is not valid UTF-8, so the
// text may not lead back to the same file.
std::string path_display_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

void put_path(ResultValues& values, std::string_view key, const std::filesystem::path& path) {
  values.insert_or_assign(std::string(key), path_display_text(path));
}

void put_flag(ResultValues& values, std::string_view key, bool value) {
  values.insert_or_assign(std::string(key), value ? "1" : "0");
}

// Separators stand only between paths, so one path has none. An empty list still sets the key, to
// an empty text.
void put_path_list(ResultValues& values, std::string_view key, const std::vector<std::filesystem::path>& paths) {
  std::string list;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) list += kListSeparator;
    list += path_display_text(paths[i]);
  }
  values.insert_or_assign(std::string(key), std::move(list));
}

}  // namespace kestrova::install
