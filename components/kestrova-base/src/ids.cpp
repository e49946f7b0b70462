/*
 * Makes random version 4 UUIDs and checks or normalizes written ones. parse_uuid takes off braces
 * or a URN prefix, checks the digits and rewrites them in the lower-case hyphenated form, the one
 * is_uuid accepts. The checks look at length, hyphens and digits, not at the version or variant,
 * so a text of the right shape passes whatever its digits say.
 */
#include "kestrova/base/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

namespace kestrova::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Whether `text` is 8-4-4-4-12 hexadecimal digits joined by "-".
bool hyphenated_digits(std::string_view text, bool lower_only) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool simple_digits(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The lower-case hyphenated form of 32 digits, with or without hyphens.
std::string canonical(std::string_view digits) {
  std::string out;
  out.reserve(36);
  for (const char c : digits) {
    if (c == '-') continue;
    // The positions count characters already written, hyphens included: the first hyphen goes in
    // at size 8, and four digits later the size is 13.
    if (out.size() == 8 || out.size() == 13 || out.size() == 18 || out.size() == 23) out += '-';
    out += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  // The system's random source failing leaves no sound identifier to give;
  // handing out a predictable one would be worse than stopping.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  // The low four bits stay random: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // These are byte indexes, at two digits a byte: byte 4 follows 8 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

bool is_uuid(std::string_view text) { return hyphenated_digits(text, true); }

bool is_hyphenated_uuid(std::string_view text) { return hyphenated_digits(text, false); }

std::optional<std::string> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  // Bare digits count only without a wrapper; 32 digits in braces or after the prefix fail the
  // hyphenated check below.
  if (simple_digits(text)) return canonical(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.starts_with(kUrnPrefix)) {
    text.remove_prefix(kUrnPrefix.size());
  }
  if (hyphenated_digits(text, false)) return canonical(text);
  return std::nullopt;
}

}  // namespace kestrova::base
