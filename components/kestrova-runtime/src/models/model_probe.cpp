#include "kestrova/runtime/models/model_probe.hpp"

#include <string>

#include "kestrova/base/hash.hpp"

namespace kestrova::runtime::model_probe {

std::string fingerprint(const core::ModelConfig& config, std::string_view credential_text) {
  core::ModelConfig copy = config;
  copy.id.clear();
  copy.version.clear();
  base::Sha256 digest;
  digest.update(base::json::to_string(copy));
  digest.update(std::string_view("\0", 1));
  digest.update(credential_text);
  return digest.finish_hex();
}

}  // namespace kestrova::runtime::model_probe
