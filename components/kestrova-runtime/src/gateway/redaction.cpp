/*
 * Replaces credential values in text and JSON payloads. The constructor gathers the raw values and
 * their escaped spellings; text is searched for all of these, while parsed JSON is searched for
 * the raw values only, since its strings are already decoded. Both lists hold secrets and are
 * wiped on destruction.
 */
#include "kestrova/runtime/gateway/redaction.hpp"

#include <algorithm>

#include "kestrova/base/json.hpp"
#include "kestrova/base/json_writer.hpp"
#include "kestrova/base/secret_text.hpp"

namespace kestrova::runtime {
namespace {

// The value as the contents of a JSON string, quotes left out.
std::string redaction_escaped(std::string_view value) {
  std::string quoted;
  base::json::append_quoted(quoted, value);
  return quoted.substr(1, quoted.size() - 2);
}

std::string redaction_slash_escaped(std::string_view escaped) {
  std::string out;
  for (const char c : escaped) {
    // JSON allows a slash to be written either way, so a value "a/b" also has to be found as
    // "a\/b".
    if (c == '/') out += "\\/";
    else out += c;
  }
  return out;
}

}  // namespace

SecretPatterns::SecretPatterns(const Credentials& credentials) {
  for (std::string_view value : model_credentials::secret_values(credentials)) values_.emplace_back(value);
  patterns_ = values_;
  for (const auto& value : values_) {
    std::string escaped = redaction_escaped(value);
    std::string slashed = redaction_slash_escaped(escaped);
    for (std::string* form : {&escaped, &slashed}) {
      // A value with nothing to escape has the same text in all three forms and is listed once.
      if (std::find(patterns_.begin(), patterns_.end(), *form) == patterns_.end()) {
        patterns_.push_back(std::move(*form));
      }
    }
    base::wipe(escaped);
    base::wipe(slashed);
  }
  // The longest first, so that a value holding another is replaced whole.
  std::ranges::stable_sort(patterns_, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

SecretPatterns::~SecretPatterns() {
  for (auto& value : values_) base::wipe(value);
  for (auto& pattern : patterns_) base::wipe(pattern);
}

std::string SecretPatterns::redact_text(std::string_view text) const {
  std::string out(text);
  for (const auto& pattern : patterns_) model_credentials::redact_value(out, pattern);
  return out;
}

bool SecretPatterns::redact_json(nlohmann::json& value) const {
  bool changed = false;
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    std::string redacted = text;
    for (const auto& secret : values_) model_credentials::redact_value(redacted, secret);
    if (redacted != text) {
      text = std::move(redacted);
      changed = true;
    }
  } else if (value.is_array()) {
    // The call stands left of ||, so an earlier change does not stop the remaining elements from
    // being redacted.
    for (auto& element : value) changed = redact_json(element) || changed;
  } else if (value.is_object()) {
    // Keys can hold a value too and cannot be renamed in place, hence the rebuilt object.
    nlohmann::json rebuilt = nlohmann::json::object();
    for (auto& [name, member] : value.items()) {
      changed = redact_json(member) || changed;
      std::string key = name;
      for (const auto& secret : values_) model_credentials::redact_value(key, secret);
      if (key != name) changed = true;
      rebuilt[key] = std::move(member);
    }
    value = std::move(rebuilt);
  }
  return changed;
}

std::string SecretPatterns::redact_payload(std::string_view payload) const {
  std::string out = redact_text(payload);
  // Without a backslash, every JSON string holds its text as it is, so the
  // plain replacement has found everything.
  if (values_.empty() || out.find('\\') == std::string::npos) return out;
  base::json::Reader reader(out);
  nlohmann::json parsed;
  if (!reader.read_value(parsed) || !reader.finish()) return out;
  // With nothing found, the payload is returned without being rewritten, so its formatting
  // survives.
  if (!redact_json(parsed)) return out;
  std::string rewritten;
  base::json::Writer writer(rewritten);
  writer.write_value(parsed);
  return rewritten;
}

}  // namespace kestrova::runtime
