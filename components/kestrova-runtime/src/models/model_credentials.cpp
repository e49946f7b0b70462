#include "kestrova/runtime/models/model_credentials.hpp"

#include "kestrova/base/secret_text.hpp"

namespace kestrova::runtime {

Credentials::~Credentials() {
  base::wipe(key);
  for (auto& [name, value] : headers) base::wipe(value);
}

namespace model_credentials {

Credentials decode(std::string_view secret_text) {
  if (secret_text.size() >= kRecordPrefix.size() && secret_text.starts_with(kRecordPrefix)) {
    auto record = base::json::read<Credentials>(secret_text.substr(kRecordPrefix.size()));
    if (record) return std::move(*record);
  }
  return Credentials(std::string(secret_text), {});
}

}  // namespace model_credentials
}  // namespace kestrova::runtime
