#pragma once

// The credential of a model configuration that talks to an outside provider:
// its API key and the extra request headers the provider needs. The
// credential store keeps it as one secret text: the key alone, or
// "kestrova-credentials-v1:" followed by the compact JSON record
// {"key": ..., "headers": {...}}. Every reader of a stored secret text decodes
// it with model_credentials::decode.

#include <map>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"

namespace kestrova::runtime {

struct Credentials {
  std::string key;                             // empty when the configuration needs no key
  std::map<std::string, std::string> headers;  // name to value, in byte order of the names

  Credentials() = default;
  Credentials(std::string key, std::map<std::string, std::string> headers)
      : key(std::move(key)), headers(std::move(headers)) {}
  // The key and every header value are overwritten with zeros.
  ~Credentials();
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  Credentials(const Credentials&) = default;
  Credentials& operator=(const Credentials&) = default;
};

namespace model_credentials {

inline constexpr std::string_view kRecordPrefix = "kestrova-credentials-v1:";

// The credential a stored secret text holds. Never fails: a text without the
// prefix, or whose rest is not a valid record, is the key as a whole (prefix
// included) with no headers.
Credentials decode(std::string_view secret_text);

}  // namespace model_credentials
}  // namespace kestrova::runtime

template <>
struct kestrova::base::json::Describe<kestrova::runtime::Credentials> {
  using T = kestrova::runtime::Credentials;
  static constexpr std::string_view name = "Credentials";
  static constexpr auto fields = std::tuple{
      field("key", &T::key),
      field("headers", &T::headers),
  };
};
