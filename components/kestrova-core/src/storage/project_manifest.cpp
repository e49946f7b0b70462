/*
 * Accepts a project folder only if its project.json carries the two expected version numbers and a
 * fixed list of frontend and backend files can be read.
 */
#include <array>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::project_files {

namespace {

constexpr std::array<std::string_view, 5> kManifestRequiredFiles = {
    "frontend/package.json", "frontend/package-lock.json", "frontend/vite.desktop.config.ts",
    "backend/pyproject.toml", "backend/uv.lock",
};

// Whether `manifest` holds `key` as a JSON integer (signed or unsigned) equal to `expected`.
bool manifest_integer_is(const nlohmann::json& manifest, std::string_view key, std::int64_t expected) {
  if (!manifest.is_object()) return false;
  auto found = manifest.find(key);
  if (found == manifest.end()) return false;
  // Unsigned comes first because is_number_integer is true for unsigned values as well. A negative
  // expected value is ruled out before the cast, which would turn -1 into a huge number. A
  // manifest value of 2.0 or "2" does not match 2.
  if (found->is_number_unsigned()) return expected >= 0 && found->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  if (found->is_number_integer()) return found->get<std::int64_t>() == expected;
  return false;
}

}  // namespace

TextResult<> check_project_manifest(const std::filesystem::path& root) {
  auto bytes = read_source_file(root, "project.json");
  if (!bytes) return std::unexpected(bytes.error());
  auto manifest = base::json::read<nlohmann::json>(*bytes);
  if (!manifest) return std::unexpected(manifest.error().text());
  if (!manifest_integer_is(*manifest, "host_protocol", 2) || !manifest_integer_is(*manifest, "bundle_schema", 1)) {
    return detail::fail(kIncompatibleProjectMessage);
  }
  // The contents are dropped; reading proves each file is usable, and the first failure ends the
  // check with its own error.
  for (std::string_view required : kManifestRequiredFiles) {
    if (auto read = read_source_file(root, required); !read) return std::unexpected(read.error());
  }
  return {};
}

}  // namespace kestrova::core::project_files
