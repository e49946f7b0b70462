#pragma once

// base64 with the standard alphabet and "=" padding (RFC 4648, section 4).

#include <expected>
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

// The same decoding, saying why a text is refused (the first fault, scanning
// from the start): "Invalid symbol <byte value>, offset <n>." for a character
// outside the alphabet or an "=" before the end, "Invalid input length." for
// a text whose digits can encode no whole byte (one digit over a group of
// four), "Invalid padding" for padding that is missing, too long or does not
// fill the last group, "Invalid last symbol <byte value>, offset <n>." for a
// last digit whose unused bits are set.
std::expected<std::string, std::string> base64_decode_checked(std::string_view text);

}  // namespace kestrova::base
