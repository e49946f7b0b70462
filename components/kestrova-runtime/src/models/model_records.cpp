/*
 * Clears the secrets in a model draft when it is destroyed, turns a stored model configuration
 * into a list entry and back, and translates an activation origin to and from JSON. In JSON an
 * origin is an object with a single key, the name of the variant, and the variant's own codec
 * handles the value under that key.
 */
#include "kestrova/runtime/models/model_records.hpp"

#include "kestrova/base/secret_text.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::runtime {

// Header names are left as they are; only the key and the header values are wiped.
ModelDraft::~ModelDraft() {
  if (key) base::wipe(*key);
  if (headers)
    for (auto& [name, value] : *headers) base::wipe(value);
}

ModelListEntry ModelListEntry::from(const core::ModelConfig& c, bool has_key,
                                    std::optional<core::ModelTestResult> test) {
  // Values are matched by position, so two swapped neighbours of the same type would still
  // compile.
  return ModelListEntry{c.id,      c.version, c.name,           c.caption,       c.preset,
                        c.protocol, c.base_url, c.model,         c.auth,          c.allow_http,
                        c.efforts, c.default_effort, c.image,    c.fast,          c.adapter,
                        has_key,   std::move(test)};
}

// Drops has_key and the test result, which belong to the list entry alone. A field not copied here
// comes back with its default value.
core::ModelConfig ModelListEntry::config() const {
  core::ModelConfig config;
  config.id = id;
  config.version = version;
  config.name = name;
  config.caption = caption;
  config.preset = preset;
  config.protocol = protocol;
  config.base_url = base_url;
  config.model = model;
  config.auth = auth;
  config.allow_http = allow_http;
  config.efforts = efforts;
  config.default_effort = default_effort;
  config.image = image;
  config.fast = fast;
  config.adapter = adapter;
  return config;
}

}  // namespace kestrova::runtime

namespace kestrova::base::json {
namespace {
constexpr std::array<std::string_view, 2> kActivationOriginVariants = {"Agent", "Official"};
}

void Codec<runtime::ActivationOrigin>::write(Writer& w, const T& value) {
  w.begin_object();
  if (const auto* agent = std::get_if<runtime::AgentOrigin>(&value)) {
    w.key("Agent");
    Codec<runtime::AgentOrigin>::write(w, *agent);
  } else {
    w.key("Official");
    Codec<runtime::OfficialOrigin>::write(w, std::get<runtime::OfficialOrigin>(value));
  }
  w.end_object();
}

bool Codec<runtime::ActivationOrigin>::read(Reader& r, T& out) {
  Kind kind{};
  if (!r.peek(kind)) return false;
  if (kind == Kind::string) {
    // Both variants carry fields; a bare name is not a value of either.
    return r.fail_type("struct variant");
  }
  if (kind != Kind::object) return r.fail_type("enum ActivationOrigin");
  std::string_view name;
  if (!r.begin_object()) return false;
  // No key has two causes: the reader failed, and its own error is kept, or the object is empty,
  // and {} gets the single-key error.
  if (!r.next_key(name)) return r.ok() && r.fail(std::string(detail::kSingleKey));
  if (name == "Agent") {
    runtime::AgentOrigin agent;
    if (!Codec<runtime::AgentOrigin>::read(r, agent)) return false;
    out = std::move(agent);
  } else if (name == "Official") {
    runtime::OfficialOrigin official;
    if (!Codec<runtime::OfficialOrigin>::read(r, official)) return false;
    out = std::move(official);
  } else {
    return r.fail_at_key(detail::unknown_variant(name, kActivationOriginVariants));
  }
  // A second key is refused only after out was assigned, so callers must not use out when this
  // returns false.
  if (r.next_key(name)) return r.fail_at_key(std::string(detail::kSingleKey));
  return r.ok();
}

}  // namespace kestrova::base::json
