/*
 * Carries a model's key and extra headers between a draft, the credential store and error texts.
 * request_auth merges what was typed with what is stored, encode validates the result and turns it
 * into one text, and decode reads such a text back. For messages, secret_values collects the parts
 * that must not be shown and redact_value replaces them. Secrets are wiped along the way, so a new
 * exit path has to keep that up.
 */
#include "kestrova/runtime/models/model_credentials.hpp"

#include "kestrova/base/secret_text.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/model_records.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace kestrova::runtime {

Credentials::~Credentials() {
  base::wipe(key);
  for (auto& [name, value] : headers) base::wipe(value);
}

// Works through the values in the order secret_values gives them, longest first, on a copy of the
// text.
std::string redact_known_values(const Credentials& credentials, std::string_view text) {
  std::string out(text);
  for (std::string_view value : model_credentials::secret_values(credentials)) {
    model_credentials::redact_value(out, value);
  }
  return out;
}

namespace model_credentials {

// Matches by substring without regard to ASCII case, so "X-Api-Key" counts through "key" and
// "Authorization" through "auth".
bool is_credential_header(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kWords = {"key",    "token",  "secret",     "auth",
                                                             "password", "passwd", "credential", "cookie"};
  const std::string lower = base::ascii_lower(name);
  return std::ranges::any_of(kWords, [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// Counts characters rather than bytes and ignores white space at the ends, so padding cannot lift
// a short value over the minimum.
bool is_secret_length(std::string_view value) {
  return base::count_scalars(base::trim_white_space(value)) >= kMinSecretChars;
}

// The views point into the given credentials, which must stay alive and unchanged while the list
// is in use. Values below the minimum length are left out, since replacing very short strings
// would tear up ordinary text.
std::vector<std::string_view> secret_values(const Credentials& credentials) {
  std::vector<std::string_view> values;
  const auto add = [&values](std::string_view value) {
    if (is_secret_length(value)) values.push_back(value);
  };
  add(credentials.key);
  for (const auto& [name, value] : credentials.headers) {
    if (!is_credential_header(name)) continue;
    add(value);
    const std::string_view whole(value);
    // A header such as "Bearer abc" also yields the part after its last space, so that the bare
    // token is found when a message quotes it without the scheme.
    if (const std::size_t space = whole.rfind(' '); space != std::string_view::npos) add(whole.substr(space + 1));
  }
  order_for_replacing(values);
  return values;
}

// Longer values come first because one may contain another. With "abcdefgh" and "abcdefghij",
// replacing the short one first would leave "ij" of the long one in the text. The second sort key
// puts equal values side by side, which unique needs.
void order_for_replacing(std::vector<std::string_view>& values) {
  std::ranges::sort(values, [](std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  const auto repeated = std::ranges::unique(values);
  values.erase(repeated.begin(), repeated.end());
}

void redact_value(std::string& text, std::string_view value) {
  // An empty value is found at every position, so the loop below would not advance.
  if (value.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(value, from);
    if (at == std::string::npos) break;
    if (out.empty()) out.reserve(text.size());
    out.append(text, from, at - from);
    out += kRedacted;
    from = at + value.size();
  }
  // A match moves this past zero, because the value is not empty. Zero therefore means that
  // nothing was found and the text can stay as it is.
  if (from == 0) return;
  out.append(text, from);
  // The old buffer still holds the secret, so it is wiped before the redacted text takes its
  // place.
  base::wipe(text);
  text = std::move(out);
}

// Text without the record prefix is a bare key, the form encode uses when there are no headers. A
// prefixed text that does not parse is also taken whole as the key, so decoding does not fail.
Credentials decode(std::string_view secret_text) {
  if (secret_text.size() >= kRecordPrefix.size() && secret_text.starts_with(kRecordPrefix)) {
    auto record = base::json::read<Credentials>(secret_text.substr(kRecordPrefix.size()));
    if (record) return std::move(*record);
  }
  return Credentials(std::string(secret_text), {});
}

}  // namespace model_credentials
}  // namespace kestrova::runtime

namespace kestrova::runtime::model_credentials {
namespace {

// Refuses text that does not decode as well as the control ranges 0x00 to 0x1F and 0x7F to 0x9F.
// Empty text passes, so callers check for emptiness themselves.
bool credentials_printable(std::string_view text) {
  while (!text.empty()) {
    auto d = base::decode_scalar(text);
    if (!d) return false;
    if (d->scalar < 0x20 || (d->scalar >= 0x7F && d->scalar <= 0x9F)) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

bool credentials_is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A tab passes here, but validate also applies credentials_printable, which refuses it.
bool credentials_field_value_bytes(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 13> kCredentialsReservedHeaders = {
    "te", "host", "accept", "origin", "cookie", "upgrade", "trailer", "connection",
    "content-type", "content-length", "proxy-connection", "transfer-encoding",
    "proxy-authorization"};

}  // namespace

// An empty key is accepted, since a configuration may rely on headers alone. A non-empty one needs
// the minimum length, because secret_values skips shorter values and they would not be redacted.
std::expected<void, std::string> validate(const Credentials& credentials) {
  if (!credentials_printable(credentials.key) || credentials.key.size() > kMaxKeyBytes ||
      credentials.headers.size() > kMaxHeaders) {
    return std::unexpected(std::string(kInvalidKeyMessage));
  }
  if (!credentials.key.empty() && !is_secret_length(credentials.key)) {
    return std::unexpected(std::string(kKeyTooShortMessage));
  }
  std::set<std::string> seen;
  for (const auto& [name, value] : credentials.headers) {
    std::string lower = base::ascii_lower(name);
    // Authorization is refused only beside a key; without one, the header may carry the credential
    // itself. The comparison uses the lower-case name, and so does the set, which makes "X-A" and
    // "x-a" duplicates.
    bool reserved = std::ranges::find(kCredentialsReservedHeaders, lower) !=
                        kCredentialsReservedHeaders.end() ||
                    (lower == "authorization" && !credentials.key.empty());
    if (!credentials_is_token(name) || !credentials_field_value_bytes(value) ||
        !credentials_printable(value) || value.empty() || !seen.insert(lower).second || reserved) {
      return std::unexpected(std::string(kInvalidHeaderMessage));
    }
  }
  // After the checks above, so the name quoted is a valid one.
  for (const auto& [name, value] : credentials.headers) {
    if (is_credential_header(name) && !is_secret_length(value)) {
      std::string text(kHeaderTooShortHead);
      text += name;
      text += kHeaderTooShortTail;
      return std::unexpected(std::move(text));
    }
  }
  return {};
}

std::expected<std::string, std::string> encode(const Credentials& credentials) {
  if (auto checked = validate(credentials); !checked) return std::unexpected(checked.error());
  if (credentials.headers.empty()) return credentials.key;
  std::string text(kRecordPrefix);
  base::json::write(text, credentials);
  // The limit applies to the whole record with its prefix and names, so headers that are valid one
  // by one can still be too long together.
  if (text.size() > kMaxSecretBytes) {
    base::wipe(text);
    return std::unexpected(std::string(kTooLongMessage));
  }
  return text;
}

std::expected<void, std::string> request_auth(ProfileRuntime& runtime, ModelDraft& draft) {
  return request_auth(
      [&runtime](std::string_view id, std::string_view version)
          -> std::expected<std::optional<std::string>, std::string> {
        auto stored = runtime.with_store(
            [&](core::Store& store) { return core::model_catalog::load_model_version(store, id, version); });
        if (!stored) return std::unexpected(stored.error().display());
        return stored->secret_ref;
      },
      draft);
}

// An empty id means there is no saved version, so stored values stay empty and everything must be
// typed. A version that refers to a secret missing from the store is an error, while a version
// without a reference is not.
std::expected<void, std::string> request_auth(const VersionLoader& load_secret_ref, ModelDraft& draft) {
  auto& config = draft.config;
  Credentials stored;
  if (!config.id.empty()) {
    auto secret_ref = load_secret_ref(config.id, config.version);
    if (!secret_ref) return std::unexpected(secret_ref.error());
    if (*secret_ref) {
      auto secret = credential_store::read(**secret_ref);
      if (!secret) return std::unexpected(secret.error());
      if (!*secret) return std::unexpected(std::string(kNoStoredCredentialMessage));
      stored = decode((*secret)->view());
    }
  }

  Credentials result;
  // The typed key leaves the draft first, so an early error return does not leave it there. An
  // empty typed key means the same as none: keep the stored one.
  std::optional<std::string> typed_key = std::exchange(draft.key, std::nullopt);
  if (typed_key && !typed_key->empty()) {
    result.key = std::move(*typed_key);
  } else {
    result.key = stored.key;
  }
  if (typed_key) base::wipe(*typed_key);
  if (!config.auth) base::wipe(result.key);

  auto typed_headers = std::exchange(draft.headers, std::nullopt);
  // No typed headers keeps the stored set as it is. A typed set replaces it: a name left out is
  // dropped, and a name with an empty value takes the stored value, which must exist.
  if (!typed_headers) {
    result.headers = stored.headers;
  } else {
    for (auto& [name, value] : *typed_headers) {
      if (!value.empty()) {
        result.headers.emplace(name, value);
        continue;
      }
      auto old = stored.headers.find(name);
      if (old == stored.headers.end()) {
        for (auto& [n, v] : *typed_headers) base::wipe(v);
        return std::unexpected(std::string(kHeaderNeedsValueMessage));
      }
      result.headers.emplace(name, old->second);
    }
    for (auto& [n, v] : *typed_headers) base::wipe(v);
  }

  // The configuration gets the header names alone; their values travel in the encoded credential.
  config.adapter.headers.clear();
  for (const auto& [name, value] : result.headers) config.adapter.headers.push_back(name);

  if (config.auth && result.key.empty()) return std::unexpected(std::string(kKeyRequiredMessage));
  // Returns with the draft's key unset, as there is nothing to store.
  if (!config.auth && result.headers.empty()) return {};
  auto encoded = encode(result);
  if (!encoded) return std::unexpected(encoded.error());
  draft.key = *encoded;
  base::wipe(*encoded);
  return {};
}

}  // namespace kestrova::runtime::model_credentials
