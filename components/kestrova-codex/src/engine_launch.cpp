#include "kestrova/codex/engine_launch.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::codex {

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto scalar = base::decode_scalar(bytes)) {
      text.append(bytes.substr(0, scalar->length));
      bytes.remove_prefix(scalar->length);
    } else {
      base::append_utf8(text, U'\uFFFD');
      bytes.remove_prefix(1);
    }
  }
  return text;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace kestrova::codex
