#pragma once

// Free JSON values (nlohmann::json) as the system compares them, and values
// that carry their own written text.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova::base::json {

// Kind-aware equality of two free values: a float never equals an integer
// (1 and 1.0 differ), integers compare by value whether held signed or
// unsigned (unsigned 1 equals signed 1), floats compare as doubles, strings
// byte for byte, arrays element by element, objects member by member.
// nlohmann's own operator== treats 1 and 1.0 as equal; do not use it for this.
bool equal(const nlohmann::json& a, const nlohmann::json& b);

// A value whose JSON text is already written. A free value keeps an object's
// members sorted by key, so a record whose readers (the front end) get its
// members in declaration order travels inside a free value as its written
// text: a binary value of this subtype. The writers copy that text as it
// stands (also into the indented form, where it stays compact); the text
// must be one complete JSON value, as the writers of json.hpp produce it.
inline constexpr std::uint64_t kWrittenSubtype = 0x4a;
nlohmann::json written(const std::string& text);
bool is_written(const nlohmann::json& value);
// `value` with every written text inside it read back into a free value.
nlohmann::json expand_written(const nlohmann::json& value);

}  // namespace kestrova::base::json
