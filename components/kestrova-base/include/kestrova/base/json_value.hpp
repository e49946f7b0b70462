#pragma once

// Free JSON values (nlohmann::json) as the system compares them.

#include <nlohmann/json.hpp>

namespace kestrova::base::json {

// Kind-aware equality of two free values: a float never equals an integer
// (1 and 1.0 differ), integers compare by value whether held signed or
// unsigned (unsigned 1 equals signed 1), floats compare as doubles, strings
// byte for byte, arrays element by element, objects member by member.
// nlohmann's own operator== treats 1 and 1.0 as equal; do not use it for this.
bool equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace kestrova::base::json
