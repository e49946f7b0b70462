/*
 * Makes UTF-8 text from raw bytes and paths; invalid bytes do not survive the conversion.
 */
#include "kestrova/codex/engine_launch.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::codex {

std::string lossy_utf8(std::string_view bytes) { return base::lossy_utf8(bytes); }

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace kestrova::codex
