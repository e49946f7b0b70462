/*
 * Encodes bytes as padded base64 in the "+" and "/" alphabet and decodes it strictly, naming the
 * symbol and offset at fault where there is one. Both directions work on 24-bit groups, three
 * bytes against four digits. Decoding checks symbols, then the place, length and amount of
 * padding, and last the unused bits.
 */
#include "kestrova/base/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace kestrova::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotADigit = 0xFF;

// Inverts the alphabet at compile time. The index goes through unsigned char, since a plain char
// may be negative.
constexpr std::array<std::uint8_t, 256> make_digit_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotADigit);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}

constexpr std::array<std::uint8_t, 256> kDigitValues = make_digit_values();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes need n + 1 digits: the single byte "M" (0x4D) gives the group 0x4D0000, digits 19
      // and 16, hence "TQ==".
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

std::expected<std::string, std::string> base64_decode_checked(std::string_view text) {
  // The digits run up to the first "="; everything from there on must be "=".
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] != '=') {
    if (kDigitValues[static_cast<unsigned char>(text[digits])] == kNotADigit) {
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[digits])) +
                             ", offset " + std::to_string(digits) + ".");
    }
    ++digits;
  }
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (text[i] == '=') continue;
    // A digit after padding: the padding stood before the end.
    const std::size_t at = text.find('=', digits);
    // The first "=" is blamed, not the digit behind it: "ab=c" reports symbol 61 at offset 2.
    return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>('=')) + ", offset " +
                           std::to_string(at) + ".");
  }
  const std::size_t padding = text.size() - digits;
  // One leftover digit holds 6 bits, too few for a byte, whatever padding follows; so this comes
  // before the padding test.
  if (digits % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  if (text.size() % 4 != 0 || padding > 2 || (digits % 4 == 0 && padding != 0)) {
    return std::unexpected(std::string("Invalid padding"));
  }

  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < digits; i += 4) {
    const std::size_t count = std::min<std::size_t>(4, digits - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      group = (group << 6) | (k < count ? kDigitValues[static_cast<unsigned char>(text[i + k])] : 0u);
    }
    // Two digits leave 4 unused bits in the last digit, three leave 2.
    if (count < 4 && (group & (count == 2 ? 0xFFFFu : 0xFFu)) != 0) {
      const std::size_t last = i + count - 1;
      return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                             ", offset " + std::to_string(last) + ".");
    }
    // The mirror of encoding: `count` digits give count - 1 bytes.
    for (std::size_t k = 0; k + 1 < count; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

// Drops the reason for a failure. An empty text is no failure and gives an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  auto decoded = base64_decode_checked(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace kestrova::base
