#pragma once

// The redaction of question arguments, shared by the question modules.

#include <nlohmann/json.hpp>

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::questions {

// `value` with every string in it passed through the runtime's secret
// redaction. Strings are redacted as texts, not in their JSON form, where a
// secret may stand escaped and a replacement could break the document; the
// result is therefore always a valid value.
nlohmann::json redact_strings(ProfileRuntime& runtime, const nlohmann::json& value);

}  // namespace kestrova::runtime::questions
