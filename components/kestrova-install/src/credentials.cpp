/*
 * Deletes the stored credentials of one install instance, found by a target prefix that is derived
 * from the instance's digest.
 */
#include "kestrova/install/credentials.hpp"

#include "kestrova/base/hash.hpp"
#include "kestrova/install/steps.hpp"

namespace kestrova::install::credentials {

// The digest has a fixed length and the closing slash ends it, so one instance's prefix is never
// the beginning of another's.
std::string credential_target_prefix(std::string_view instance) {
  std::string prefix(kTargetRoot);
  prefix += base::sha256_hex(instance);
  prefix += '/';
  return prefix;
}

// Stops at the first failure; a repeated call enumerates again and so meets only what is left.
TextResult<> clean_product_credentials(std::string_view instance, platform::credentials::Backend& backend) {
  const std::string prefix = credential_target_prefix(instance);
  auto targets = backend.targets_with_prefix(prefix);
  if (!targets) return std::unexpected(std::string(kEnumerationFailed));
  for (const std::string& target : *targets) {
    // The backend's removal of a target that is gone already succeeds.
    if (!backend.remove(target)) return std::unexpected(std::string(kRemovalFailed));
    if (auto step = step_reached(); !step) return step;
  }
  return {};
}

TextResult<> clean_product_credentials(std::string_view instance) {
  const auto backend = platform::credentials::secret_service();
  return clean_product_credentials(instance, *backend);
}

}  // namespace kestrova::install::credentials
