/*
 * Reads, checks and produces the settings of the update check. load finds the JSON file in a
 * folder and hands its bytes to parse, which turns the raw form into a checked ReleaseConfig;
 * built_in_text writes the same raw form from values fixed at build time. Reading and writing
 * share one field description, so both use the same keys. No state is kept between calls.
 */
#include "update/release_config.hpp"

#include <system_error>
#include <tuple>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/platform/file_info.hpp"
#include "kestrova/platform/files.hpp"

#ifndef KESTROVA_SERVICE_HOST
// A definition given by the build wins; this one only fills the gap.
#define KESTROVA_SERVICE_HOST "kestrova.com"
#endif
#ifndef KESTROVA_UPDATE_PUBLIC_KEY
#define KESTROVA_UPDATE_PUBLIC_KEY ""
#endif

namespace kestrova::desktop::update {
namespace {

// The file's form: the text of ca_file, before it is resolved.
struct ReleaseConfigFile {
  std::string update_endpoint;
  std::string update_public_key;
  std::optional<std::string> ca_file;
};

}  // namespace
}  // namespace kestrova::desktop::update

// The namespaces are closed above because a specialisation must stand in a namespace that encloses
// its template.
template <>
struct kestrova::base::json::Describe<kestrova::desktop::update::ReleaseConfigFile> {
  using T = kestrova::desktop::update::ReleaseConfigFile;
  static constexpr std::string_view name = "ReleaseConfig";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("update_endpoint", &T::update_endpoint),
      field("update_public_key", &T::update_public_key),
      field("ca_file", &T::ca_file),
  };
};

namespace kestrova::desktop::update::release_config {

namespace fs = std::filesystem;

std::string_view service_host() { return KESTROVA_SERVICE_HOST; }

std::string_view built_in_public_key() { return KESTROVA_UPDATE_PUBLIC_KEY; }

std::string built_in_text() {
  const ReleaseConfigFile file{
      "https://" + std::string(service_host()) + "/desktop/update/{{target}}/{{arch}}/{{current_version}}",
      std::string(built_in_public_key()), std::nullopt};
  return base::json::to_indented_string(file);
}

TextResult<std::optional<ReleaseConfig>> load(const fs::path& folder) {
  const fs::path path = folder / kReleaseConfigFile;
  // An empty optional is a success, so the caller can tell an absent file from a bad one.
  if (!platform::path_info(path)) return std::optional<ReleaseConfig>();
  auto file = platform::File::open_regular(path);
  if (!file) return std::unexpected(std::string(kReleaseConfigUnreadable));
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(std::string(kReleaseConfigUnreadable));
  auto config = parse(*bytes, folder);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::optional<ReleaseConfig>(std::move(*config));
}

TextResult<ReleaseConfig> parse(std::string_view bytes, const fs::path& base) {
  auto file = base::json::read<ReleaseConfigFile>(bytes);
  if (!file) return std::unexpected(std::string(kReleaseConfigInvalid));
  const auto url = base::parse_url(file->update_endpoint);
  if (!url) return std::unexpected(std::string(kUpdateEndpointInvalid));
  // An endpoint ending in ?v={{current_version}} is refused here, so placeholders belong in the
  // path.
  if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment) {
    return std::unexpected(std::string(kUpdateEndpointUntrusted));
  }
  ReleaseConfig config{std::move(file->update_endpoint), std::move(file->update_public_key), std::nullopt};
  // An absolute ca_file replaces base, as operator/ defines; whether the file exists is not
  // checked here.
  if (file->ca_file) config.ca_file = base / fs::path(*file->ca_file);
  // Tested last, so a text with both a bad endpoint and a blank key reports the endpoint.
  if (base::trim_white_space(config.update_public_key).empty()) return std::unexpected(std::string(kUpdateKeyMissing));
  return config;
}

}  // namespace kestrova::desktop::update::release_config
