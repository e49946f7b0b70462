#include "kestrova/base/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace kestrova::base {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Byte offset after the first `count` characters of `text`.
std::size_t offset_after_scalars(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (; count > 0 && offset < text.size(); --count) {
    const auto decoded = decode_scalar(text.substr(offset));
    offset += decoded ? decoded->length : 1;
  }
  return offset;
}

// The white space character at the start of `text`, if there is one.
std::optional<DecodedScalar> leading_white_space(std::string_view text) {
  auto decoded = decode_scalar(text);
  if (decoded && is_white_space(decoded->scalar)) return decoded;
  return std::nullopt;
}

// Byte offset where the character ending `text` starts (`text` non-empty).
std::size_t last_scalar_start(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  return start;
}

void lower_into(std::string& out, std::string_view text) {
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" selects the root locale (nullptr would select the process's default).
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                            nullptr, status);
  // With valid arguments the only failure left is running out of memory.
  if (U_FAILURE(status)) throw std::bad_alloc();
}

}  // namespace

std::optional<DecodedScalar> decode_scalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return DecodedScalar{lead, 1};

  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;  // below this the sequence is an overlong form
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return DecodedScalar{value, length};
}

void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  // The rules of decode_scalar, without decoding: runs of ASCII go eight
  // bytes at a time, other sequences are checked by their lead byte.
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = at + text.size();
  const auto continuation = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
  while (at < end) {
    while (end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      at += 8;
    }
    // Runs of three-byte sequences (most CJK text), by one load each: a lead
    // E1..EC or EE..EF and two continuation bytes need no further check.
    while (std::endian::native == std::endian::little && end - at >= 4) {
      std::uint32_t word;
      std::memcpy(&word, at, sizeof word);
      const unsigned lead3 = word & 0xFF;
      if ((word & 0xC0C0F0) != 0x8080E0 || lead3 == 0xE0 || lead3 == 0xED) break;
      at += 3;
    }
    if (at == end) break;
    const unsigned char lead = *at;
    const auto left = end - at;
    if (lead < 0x80) {
      at += 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (left < 2 || !continuation(at[1])) return false;
      at += 2;
    } else if ((lead & 0xF0) == 0xE0) {
      if (left < 3 || !continuation(at[1]) || !continuation(at[2])) return false;
      if (lead == 0xE0 && at[1] < 0xA0) return false;   // overlong
      if (lead == 0xED && at[1] >= 0xA0) return false;  // a surrogate
      at += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (left < 4 || !continuation(at[1]) || !continuation(at[2]) || !continuation(at[3])) return false;
      if (lead == 0xF0 && at[1] < 0x90) return false;   // overlong
      if (lead == 0xF4 && at[1] >= 0x90) return false;  // above U+10FFFF
      at += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) {
    const auto decoded = decode_scalar(text.substr(offset));
    offset += decoded ? decoded->length : 1;
  }
  return count;
}

std::string_view truncate_to_scalars(std::string_view text, std::size_t max_scalars) {
  return text.substr(0, offset_after_scalars(text, max_scalars));
}

std::string_view skip_scalars(std::string_view text, std::size_t count) {
  return text.substr(offset_after_scalars(text, count));
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  while (const auto space = leading_white_space(text)) text.remove_prefix(space->length);
  while (!text.empty()) {
    const std::size_t start = last_scalar_start(text);
    const auto space = leading_white_space(text.substr(start));
    if (!space || start + space->length != text.size()) break;
    text.remove_suffix(space->length);
  }
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (const auto space = leading_white_space(text.substr(offset))) {
      if (offset > piece_start) pieces.push_back(text.substr(piece_start, offset - piece_start));
      offset += space->length;
      piece_start = offset;
    } else {
      const auto decoded = decode_scalar(text.substr(offset));
      offset += decoded ? decoded->length : 1;
    }
  }
  if (offset > piece_start) pieces.push_back(text.substr(piece_start));
  return pieces;
}

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // ICU takes 32-bit lengths; a larger text is lowered in pieces cut at
  // character boundaries.
  constexpr std::size_t kPiece = std::numeric_limits<std::int32_t>::max() / 2;
  while (text.size() > kPiece) {
    std::size_t cut = kPiece;
    while (cut > kPiece - 4 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
    lower_into(out, text.substr(0, cut));
    text.remove_prefix(cut);
  }
  lower_into(out, text);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::optional<std::string_view> validate_text(std::string_view text, std::size_t max_chars) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || !is_valid_utf8(trimmed) || count_scalars(trimmed) > max_chars || contains_nul(trimmed)) {
    return std::nullopt;
  }
  return trimmed;
}

}  // namespace kestrova::base
