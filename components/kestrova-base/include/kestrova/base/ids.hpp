#pragma once

// Identifiers: random version-4 UUIDs and the UUID text forms the system reads.

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::base {

// A new random version-4 (RFC 4122 variant) UUID from the system's
// cryptographic random source, as 36 characters: lower-case hexadecimal digits
// in groups of 8-4-4-4-12 joined by "-".
std::string new_uuid_v4();

// Whether `text` is a UUID exactly in the form new_uuid_v4 writes: 36
// characters, lower-case hexadecimal digits, hyphens after the 8th, 12th,
// 16th and 20th digit. Upper case, braces, missing hyphens or surrounding
// spaces fail. Any version is accepted.
bool is_uuid(std::string_view text);

// Like is_uuid, but the hexadecimal digits may be of either case.
bool is_hyphenated_uuid(std::string_view text);

// Reads a UUID in any of its standard text forms, digits of either case:
// 32 digits alone, the hyphenated 36-character form, the hyphenated form in
// braces, or the hyphenated form after "urn:uuid:". Answers its canonical
// lower-case hyphenated form, or nullopt when `text` is none of these.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace kestrova::base
