#pragma once

// The release configuration: where the desktop looks for its own updates and how it trusts them.
// Read once at start-up from "desktop-release.json" in the program folder, else from the
// configuration built into the program; never written back.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::desktop::update {

using core::TextResult;

inline constexpr std::string_view kReleaseConfigFile = "desktop-release.json";

inline constexpr std::string_view kReleaseConfigUnreadable = "无法读取客户端发布配置";
inline constexpr std::string_view kReleaseConfigInvalid = "客户端发布配置无效";
inline constexpr std::string_view kUpdateEndpointInvalid = "更新地址无效";
inline constexpr std::string_view kUpdateEndpointUntrusted = "客户端更新需要可信HTTPS地址";
inline constexpr std::string_view kUpdateKeyMissing = "客户端发布配置缺少验签公钥";

struct ReleaseConfig {
  // The address template of the update check, exactly as written.
  std::string update_endpoint;
  // Standard base64 of a minisign public key file, exactly as written (not trimmed).
  std::string update_public_key;
  // An extra trusted root for the update requests, resolved against the configuration's folder.
  std::optional<std::filesystem::path> ca_file;
  bool operator==(const ReleaseConfig&) const = default;
};

namespace release_config {

// The host of the product's online service and the update signature key, as the build sets them.
std::string_view service_host();
std::string_view built_in_public_key();

// The built-in configuration text: the service host's update path, the build's key, no extra root.
std::string built_in_text();

// The configuration of `folder`'s "desktop-release.json": none when the path gives no metadata
// (missing), kReleaseConfigUnreadable when it cannot be read (a folder of that name), else parse's
// answer with `folder` as the base.
TextResult<std::optional<ReleaseConfig>> load(const std::filesystem::path& folder);

// One configuration text, checked in this order: the JSON form (one object of the three keys,
// ca_file optional or null, nothing but white space after it; kReleaseConfigInvalid), the endpoint
// as an absolute URL (kUpdateEndpointInvalid), a plain https URL with a host and no user,
// password, query or fragment (kUpdateEndpointUntrusted), the key not empty once trimmed of white
// space (kUpdateKeyMissing). A relative ca_file is joined onto `base`.
TextResult<ReleaseConfig> parse(std::string_view bytes, const std::filesystem::path& base);

}  // namespace release_config
}  // namespace kestrova::desktop::update
