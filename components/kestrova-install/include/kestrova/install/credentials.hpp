#pragma once

// The product's stored credentials of one instance: every target name the desktop stores a secret
// under begins with the instance's prefix, and the uninstall of all data removes every credential
// under it. The prefix is the one place both programs derive their target names from.

#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/platform/credentials.hpp"

namespace kestrova::install::credentials {

using core::TextResult;

inline constexpr std::string_view kTargetRoot = "Kestrova/v3/";
// "Kestrova/v3/", 64 hexadecimal digits and "/".
inline constexpr std::size_t kPrefixLength = 77;

inline constexpr std::string_view kEnumerationFailed = "无法枚举本产品凭据，请重试清理";
inline constexpr std::string_view kRemovalFailed = "部分本产品凭据未能清除，请重试";

// "Kestrova/v3/", the SHA-256 of the instance's bytes as they are (no check, so the empty instance
// hashes the empty input) in lower-case hexadecimal, and "/".
std::string credential_target_prefix(std::string_view instance);

// Removes every stored credential of the product whose target begins with the instance's prefix,
// byte for byte, in the order the service lists them. Nothing found is success, and so is an item
// already gone when its turn comes. A failed search is kEnumerationFailed with nothing removed; the
// first failed removal stops with kRemovalFailed, keeping the ones after it.
TextResult<> clean_product_credentials(std::string_view instance, platform::credentials::Backend& backend);

// The same over the system's credential service.
TextResult<> clean_product_credentials(std::string_view instance);

}  // namespace kestrova::install::credentials
