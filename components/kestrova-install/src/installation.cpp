/*
 * Reads and writes the small JSON files of the installer, and refuses to write paths that are not
 * valid UTF-8. Reading goes straight through the shared JSON reader, while writing a single path
 * and both write checks at the end share one path test.
 */
#include "kestrova/install/installation.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::install {

namespace {

// Stops at the first path that is not valid UTF-8. File names on POSIX systems may hold arbitrary
// bytes, but JSON text is Unicode, so such a path could not be written and read back unchanged.
TextResult<> installation_check_paths(std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    if (!base::is_valid_utf8(path)) return std::unexpected(std::string(core::kInvalidPathTextMessage));
  }
  return {};
}

}  // namespace

TextResult<installation::Record> parse_install_record(std::string_view bytes) {
  return core::read_json_text<installation::Record>(bytes);
}

// The file holds one bare JSON string, the form write_path_json produces, not an object.
TextResult<std::filesystem::path> parse_path_json(std::string_view bytes) {
  auto text = core::read_json_text<std::string>(bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::filesystem::path(std::move(*text));
}

TextResult<std::vector<core::MarketLocation>> parse_market_roots(std::string_view bytes) {
  return core::read_json_text<std::vector<core::MarketLocation>>(bytes);
}

TextResult<> write_path_json(const std::filesystem::path& target, const std::filesystem::path& path) {
  return core::write_text_atomically(target, [&]() -> TextResult<std::string> {
    // The check runs inside the callback that supplies the text, so a bad path yields an error and
    // no text to write.
    if (auto checked = installation_check_paths({path.native()}); !checked) return std::unexpected(checked.error());
    return base::json::to_indented_string(path.native());
  });
}

}  // namespace kestrova::install

namespace kestrova::core {

TextResult<> JsonWriteCheck<install::installation::Record>::check(const install::installation::Record& record) {
  return install::installation_check_paths({record.program, record.application});
}

TextResult<> JsonWriteCheck<install::Locations>::check(const install::Locations& locations) {
  return install::installation_check_paths({locations.program, locations.application, locations.market});
}

}  // namespace kestrova::core
