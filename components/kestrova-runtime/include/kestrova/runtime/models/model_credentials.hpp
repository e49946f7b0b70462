#pragma once

// The credential of a model configuration that talks to an outside provider:
// its API key and the extra request headers the provider needs. The
// credential store keeps it as one secret text: the key alone, or
// "kestrova-credentials-v1:" followed by the compact JSON record
// {"key": ..., "headers": {...}}. Every reader of a stored secret text decodes
// it with model_credentials::decode.

#include <expected>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

inline constexpr std::string_view kRedacted = "[REDACTED]";

// A copy of `text` in which each secret value of the credential
// (model_credentials::secret_values) is replaced by "[REDACTED]" wherever it
// stands, the longest first. Cannot fail.
std::string redact_known_values(const Credentials& credentials, std::string_view text);

namespace model_credentials {

inline constexpr std::string_view kRecordPrefix = "kestrova-credentials-v1:";

// The shortest text that counts as a secret, in characters. A key or a
// credential header value below it is refused when it is saved or tested,
// and a shorter stored one (saved before the rule) is never searched for:
// a value such as "2" or "Q" would rewrite ordinary text.
inline constexpr std::size_t kMinSecretChars = 16;

// Whether a request header of this name carries a credential: its name,
// ignoring case, contains "key", "token", "secret", "auth", "password",
// "passwd", "credential" or "cookie" (Authorization, X-Api-Key, Api-Key,
// X-Auth-Token, ...). The values of other headers (X-Api-Version,
// X-Org-Region, ...) are sent but are not secrets.
bool is_credential_header(std::string_view name);

// Whether `value` is long enough to be searched for as a secret: at least
// kMinSecretChars characters without the white space around it.
bool is_secret_length(std::string_view value);

// The values of `credentials` that are secrets: the key, and for each
// credential header its value and, when the value names a scheme
// ("Bearer sk-..."), the part after its last space; each only when it is at
// least kMinSecretChars long. Views into `credentials`, the longest first,
// the order they are replaced in (so that a value holding another is
// replaced whole).
std::vector<std::string_view> secret_values(const Credentials& credentials);

// Sorts secret values for replacing: the longest first, each once.
void order_for_replacing(std::vector<std::string_view>& values);

// Replaces every occurrence of `value` in `text` (left to right, without
// overlap) by "[REDACTED]", also inside a longer word: a secret is at least
// kMinSecretChars long, so no ordinary word or number holds one, and a key
// written against other letters is still the key. Wipes the text it
// replaced. An empty value replaces nothing.
void redact_value(std::string& text, std::string_view value);

// The credential a stored secret text holds. Never fails: a text without the
// prefix, or whose rest is not a valid record, is the key as a whole (prefix
// included) with no headers.
Credentials decode(std::string_view secret_text);

inline constexpr std::size_t kMaxKeyBytes = 2400;
inline constexpr std::size_t kMaxHeaders = 16;
inline constexpr std::size_t kMaxSecretBytes = 2560;

inline constexpr std::string_view kInvalidKeyMessage = "API Key 或请求头无效";
inline constexpr std::string_view kInvalidHeaderMessage =
    "请求头名称或值无效；Authorization 不能与 API Key 同时设置";
inline constexpr std::string_view kTooLongMessage = "API Key 和请求头合计过长（最多 2560 字节）";
inline constexpr std::string_view kNoStoredCredentialMessage = "未保存凭据，请重新填写";
inline constexpr std::string_view kHeaderNeedsValueMessage = "新请求头需要填写值";
inline constexpr std::string_view kKeyRequiredMessage = "请填写 API Key";
inline constexpr std::string_view kKeyTooShortMessage =
    "API Key 过短（至少 16 个字符），请填写服务商提供的完整密钥";
// Followed by the header's name and kHeaderTooShortTail.
inline constexpr std::string_view kHeaderTooShortHead = "请求头 ";
inline constexpr std::string_view kHeaderTooShortTail = " 携带凭据，其值过短（至少 16 个字符）";

// Checks a credential before it is stored or sent: the key's characters and
// length, the number of headers, and each header's name and value (no
// duplicate names ignoring case, no header the gateway sets itself, no
// "Authorization" beside a key); a key or a credential header value shorter
// than kMinSecretChars is refused, since it could not be told apart from
// ordinary text.
std::expected<void, std::string> validate(const Credentials& credentials);

// The secret text of a valid credential: the key alone without headers, else
// the prefixed record, at most 2560 bytes.
std::expected<std::string, std::string> encode(const Credentials& credentials);

}  // namespace model_credentials
}  // namespace kestrova::runtime

namespace kestrova::runtime {
class ProfileRuntime;
struct ModelDraft;
namespace model_credentials {

// Completes the draft's credential from the one stored with its saved
// version: an empty key keeps the stored key, a header with an empty value
// keeps the stored value of the header of exactly that name, headers the
// draft does not name are dropped. On success the draft's `key` holds the
// secret text to use (absent when none is needed), its `headers` are taken
// out and the adapter lists the header names.
std::expected<void, std::string> request_auth(ProfileRuntime& runtime, ModelDraft& draft);

// request_auth with the saved version loaded by `load_version` (which takes
// the store mutex itself) and the stored secret read from the process
// credential store.
using VersionLoader =
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view id,
                                                                          std::string_view version)>;
std::expected<void, std::string> request_auth(const VersionLoader& load_secret_ref, ModelDraft& draft);

}  // namespace model_credentials
}  // namespace kestrova::runtime

template <>
struct kestrova::base::json::Describe<kestrova::runtime::Credentials> {
  using T = kestrova::runtime::Credentials;
  static constexpr std::string_view name = "Credentials";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("key", &T::key),
      field("headers", &T::headers),
  };
};
