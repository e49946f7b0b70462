#pragma once

// base64 with the standard alphabet and "=" padding (RFC 4648, section 4).

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::base {

std::string base64_encode(std::string_view bytes);

// The bytes that `text` encodes, or nullopt unless `text` is exactly what
// base64_encode writes for them: its length a multiple of 4, only alphabet
// characters, "=" only as the one or two last characters, and the unused bits
// of the last digit zero. White space and line breaks are refused too.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestrova::base
