#include "kestrova/base/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utext.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

namespace {

// The byte-by-byte check: the rules of decode_scalar, without decoding. Runs
// of ASCII go eight bytes at a time, other sequences are checked by their
// lead byte.
bool utf8_scalar_check(const unsigned char* at, const unsigned char* const end) {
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

#if defined(__x86_64__) && defined(__GNUC__)

// Sixteen bytes at a time, by table look-ups on nibbles: every pair of
// adjacent bytes is classified by the high and low nibble of the first and
// the high nibble of the second; each table holds, per nibble, the set of
// faults that nibble allows, so a pair is wrong exactly when the three sets
// share a fault. The one fault a pair cannot see, a continuation byte that a
// lead two or three bytes back does or does not call for, is checked by
// comparing those leads with the "two continuations" bit.
namespace utf8_blocks {

constexpr unsigned char kTooShort = 1 << 0;     // a lead not followed by a continuation
constexpr unsigned char kTooLong = 1 << 1;      // a continuation after ASCII
constexpr unsigned char kOverlong3 = 1 << 2;    // E0 80..9F
constexpr unsigned char kTooLarge = 1 << 3;     // F4 90..BF, F5..FF
constexpr unsigned char kSurrogate = 1 << 4;    // ED A0..BF
constexpr unsigned char kOverlong2 = 1 << 5;    // C0, C1
constexpr unsigned char kTooLarge1000 = 1 << 6; // F5..FF 80..8F
constexpr unsigned char kOverlong4 = 1 << 6;    // F0 80..8F
constexpr unsigned char kTwoContinuations = 1 << 7;
constexpr unsigned char kCarry = kTooShort | kTooLong | kTwoContinuations;

struct State {
  __m128i previous;
  __m128i error;
};

__attribute__((target("ssse3"))) inline __m128i table(unsigned char a0, unsigned char a1, unsigned char a2,
                                                      unsigned char a3, unsigned char a4, unsigned char a5,
                                                      unsigned char a6, unsigned char a7, unsigned char a8,
                                                      unsigned char a9, unsigned char a10, unsigned char a11,
                                                      unsigned char a12, unsigned char a13, unsigned char a14,
                                                      unsigned char a15) {
  return _mm_setr_epi8(static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2),
                       static_cast<char>(a3), static_cast<char>(a4), static_cast<char>(a5),
                       static_cast<char>(a6), static_cast<char>(a7), static_cast<char>(a8),
                       static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),
                       static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),
                       static_cast<char>(a15));
}

// The three nibble tables.
struct Tables {
  __m128i first_high;
  __m128i first_low;
  __m128i second_high;
};

__attribute__((target("ssse3"))) inline Tables tables() {
  constexpr unsigned char kLarge = kCarry | kTooLarge | kTooLarge1000;
  return {
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
            kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,
            kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
            kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
            kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
            kLarge | kSurrogate, kLarge, kLarge),
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4,
            kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,
            kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
            kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge, kTooShort, kTooShort,
            kTooShort, kTooShort),
  };
}

__attribute__((target("ssse3"))) inline void check_block(State& state, __m128i input) {
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const Tables faults = tables();
  const __m128i first_high_faults = faults.first_high;
  const __m128i first_low_faults = faults.first_low;
  const __m128i second_high_faults = faults.second_high;

  const __m128i previous1 = _mm_alignr_epi8(input, state.previous, 15);
  const __m128i high1 = _mm_and_si128(_mm_srli_epi16(previous1, 4), low_nibble);
  const __m128i low1 = _mm_and_si128(previous1, low_nibble);
  const __m128i high2 = _mm_and_si128(_mm_srli_epi16(input, 4), low_nibble);
  const __m128i pair_faults =
      _mm_and_si128(_mm_and_si128(_mm_shuffle_epi8(first_high_faults, high1),
                                  _mm_shuffle_epi8(first_low_faults, low1)),
                    _mm_shuffle_epi8(second_high_faults, high2));

  // A third byte of a three- or four-byte sequence, or the fourth of a
  // four-byte one, must be a continuation: its "two continuations" bit must
  // be set exactly there.
  const __m128i previous2 = _mm_alignr_epi8(input, state.previous, 14);
  const __m128i previous3 = _mm_alignr_epi8(input, state.previous, 13);
  const __m128i third = _mm_subs_epu8(previous2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(previous3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i expected = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  state.error = _mm_or_si128(state.error, _mm_xor_si128(pair_faults, expected));
  state.previous = input;
}

__attribute__((target("ssse3"))) bool check(const unsigned char* at, std::size_t size) {
  State state{_mm_setzero_si128(), _mm_setzero_si128()};
  std::size_t offset = 0;
  for (; size - offset >= 16; offset += 16) {
    check_block(state, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + offset)));
  }
  // The rest padded with zeros, and always one block more: a sequence cut
  // short by the end meets a zero byte, which is no continuation.
  alignas(16) unsigned char tail[16] = {};
  std::memcpy(tail, at + offset, size - offset);
  check_block(state, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(state.error, _mm_setzero_si128())) == 0xFFFF;
}

bool available() {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  return ssse3;
}

// The same by 32 bytes: each 16-byte lane does what check_block does, the
// bytes before a lane taken from the lane below or from the block before.
struct Wide {
  __m256i previous;
  __m256i error;
};

__attribute__((target("avx2"))) inline void check_wide_block(Wide& state, __m256i input, const Tables& faults) {
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i first_high_faults = _mm256_broadcastsi128_si256(faults.first_high);
  const __m256i first_low_faults = _mm256_broadcastsi128_si256(faults.first_low);
  const __m256i second_high_faults = _mm256_broadcastsi128_si256(faults.second_high);
  // The upper lane of the block before below the lower lane of this one.
  const __m256i before = _mm256_permute2x128_si256(state.previous, input, 0x21);

  const __m256i previous1 = _mm256_alignr_epi8(input, before, 15);
  const __m256i high1 = _mm256_and_si256(_mm256_srli_epi16(previous1, 4), low_nibble);
  const __m256i low1 = _mm256_and_si256(previous1, low_nibble);
  const __m256i high2 = _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble);
  const __m256i pair_faults =
      _mm256_and_si256(_mm256_and_si256(_mm256_shuffle_epi8(first_high_faults, high1),
                                        _mm256_shuffle_epi8(first_low_faults, low1)),
                       _mm256_shuffle_epi8(second_high_faults, high2));

  const __m256i previous2 = _mm256_alignr_epi8(input, before, 14);
  const __m256i previous3 = _mm256_alignr_epi8(input, before, 13);
  const __m256i third = _mm256_subs_epu8(previous2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(previous3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i expected =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  state.error = _mm256_or_si256(state.error, _mm256_xor_si256(pair_faults, expected));
  state.previous = input;
}

__attribute__((target("avx2"))) bool check_wide(const unsigned char* at, std::size_t size) {
  const Tables faults = tables();
  Wide state{_mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t offset = 0;
  for (; size - offset >= 32; offset += 32) {
    check_wide_block(state, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + offset)), faults);
  }
  alignas(32) unsigned char tail[32] = {};
  std::memcpy(tail, at + offset, size - offset);
  check_wide_block(state, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)), faults);
  return _mm256_testz_si256(state.error, state.error) != 0;
}

bool wide_available() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}


}  // namespace utf8_blocks

#endif

}  // namespace

namespace {

// Whether every byte of a text of fewer than 64 bytes is ASCII, by a few
// overlapping loads: most short texts (ids, names, states) are.
bool short_ascii(const unsigned char* at, std::size_t size) {
  const auto load = [at]<class Word>(Word, std::size_t offset) {
    Word word;
    std::memcpy(&word, at + offset, sizeof word);
    return static_cast<std::uint64_t>(word);
  };
  std::uint64_t bits = 0;
  if (size >= 8) {
    for (std::size_t offset = 0; offset + 8 <= size; offset += 8) bits |= load(std::uint64_t{}, offset);
    bits |= load(std::uint64_t{}, size - 8);
  } else if (size >= 4) {
    bits = load(std::uint32_t{}, 0) | load(std::uint32_t{}, size - 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) bits |= at[i];
  }
  return (bits & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  if (text.size() < 64 && short_ascii(at, text.size())) return true;
#if defined(__x86_64__) && defined(__GNUC__)
  // Short texts (ids, names) are quicker byte by byte.
  if (text.size() >= 64 && utf8_blocks::wide_available()) return utf8_blocks::check_wide(at, text.size());
  if (text.size() >= 32 && utf8_blocks::available()) return utf8_blocks::check(at, text.size());
#endif
  return utf8_scalar_check(at, at + text.size());
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto decoded = decode_scalar(bytes)) {
      text.append(bytes.substr(0, decoded->length));
      bytes.remove_prefix(decoded->length);
    } else {
      append_utf8(text, U'\uFFFD');
      bytes.remove_prefix(1);
    }
  }
  return text;
}

bool matches_wildcard(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (matches_wildcard(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  if (text.empty() || (pattern.front() != '?' && pattern.front() != text.front())) return false;
  return matches_wildcard(pattern.substr(1), text.substr(1));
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

std::string_view truncate_at_word(std::string_view text, std::size_t max_scalars) {
  const std::size_t limit = offset_after_scalars(text, max_scalars);
  if (limit == text.size()) return text;
  const std::string_view whole = text.substr(0, limit);
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return whole;
  UErrorCode status = U_ZERO_ERROR;
  // Offsets of a UTF-8 text are its byte offsets.
  UText* source = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale("zh"), status));
  std::size_t end = 0;
  if (U_SUCCESS(status) && words) {
    words->setText(source, status);
    if (U_SUCCESS(status)) {
      const auto at = static_cast<int32_t>(limit);
      const int32_t boundary = words->isBoundary(at) ? at : words->preceding(at);
      if (boundary > 0) end = static_cast<std::size_t>(boundary);
    }
  }
  words.reset();
  utext_close(source);
  std::string_view kept = text.substr(0, end);
  while (!kept.empty()) {
    const std::size_t start = last_scalar_start(kept);
    const auto space = leading_white_space(kept.substr(start));
    if (!space || start + space->length != kept.size()) break;
    kept.remove_suffix(space->length);
  }
  return kept.empty() ? whole : kept;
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
