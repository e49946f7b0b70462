#pragma once

// Removing a credential's secret values from texts that come back from a
// provider or leave the gateway: each value replaced by "[REDACTED]" wherever
// it stands, the longest first, no pattern matching.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/runtime/models/model_credentials.hpp"

namespace kestrova::runtime {

// The exact replacement of one credential's values (redact_known_values,
// "[REDACTED]") is the credential's own (models/model_credentials.hpp).

// The secret values of one credential in every form a provider may echo them
// in: as they are and as JSON string contents ("\"", "\\", "\/" and \u
// escapes). Built once per gateway; the values are wiped with it.
class SecretPatterns {
 public:
  explicit SecretPatterns(const Credentials& credentials);
  ~SecretPatterns();
  SecretPatterns(const SecretPatterns&) = delete;
  SecretPatterns& operator=(const SecretPatterns&) = delete;

  bool empty() const { return values_.empty(); }

  // `text` with each value replaced, as redact_known_values does, and then
  // each value's escaped forms.
  std::string redact_text(std::string_view text) const;

  // One event payload: redact_text, and when the payload is JSON that still
  // holds a value inside a string in any escaped form, its strings are
  // redacted and the payload is written anew (compact); otherwise it stays
  // byte for byte as it came.
  std::string redact_payload(std::string_view payload) const;

  // Redacts every string (member names included) of `value` in place.
  // Answers whether anything changed.
  bool redact_json(nlohmann::json& value) const;

 private:
  std::vector<std::string> values_;    // model_credentials::secret_values
  std::vector<std::string> patterns_;  // values_ and their escaped forms, in replacing order
};

}  // namespace kestrova::runtime
