#pragma once

// The redaction of the structured records a turn stores from engine items
// (tool calls of MCP tools and of native actions).

#include <nlohmann/json.hpp>

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::item_redaction {

// `value` with every string in it, object keys included, passed through the
// runtime's secret redaction. Redacting the parsed value instead of its JSON
// text catches a secret that stands escaped in the text (a key or string with
// a quote or backslash) and can never cut the document. Two keys of one
// object that redact to the same text keep the member of the first key in
// byte order.
nlohmann::json redact_value(ProfileRuntime& runtime, const nlohmann::json& value);

}  // namespace kestrova::runtime::item_redaction
