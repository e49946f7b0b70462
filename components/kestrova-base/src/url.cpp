/*
 * Parses an absolute URL string into a Url and writes one back as text. The input is decoded to
 * code points, trimmed, and run through a state machine that fills in the parts from left to
 * right. Host text goes to helpers that yield an IPv6 literal, a dotted IPv4 address, an ASCII
 * domain or an escaped opaque host. A failure in a helper comes up as an empty optional and ends
 * the parse. Text is percent-encoded as it is stored, so href only has to join the parts.
 */
#include "kestrova/base/url.hpp"

#include "kestrova/base/text.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::base {
namespace url_detail {

constexpr char32_t kEof = 0xFFFFFFFF;

// c0, query, path and userinfo are nested, each adding to the one before. fragment and
// special_query branch off: the backtick in fragment is not in query, and the apostrophe in
// special_query is not in path.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// The tests run from the smallest set outward and each early return closes a set, so their order
// matters. The percent sign is in no set, which keeps an existing %20 from turning into %2520.
bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::c0) return false;
  if (set == EncodeSet::fragment)
    return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
  if (set == EncodeSet::query) return false;
  if (set == EncodeSet::special_query) return c == '\'';
  if (c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == EncodeSet::path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// Escaping works on the UTF-8 bytes, not the code point: U+00E9 is C3 A9 and is written as %C3%A9.
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  if (!in_encode_set(c, set)) {
    out += bytes;
    return;
  }
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    if (auto d = decode_scalar(text)) {
      out += d->scalar;
      text.remove_prefix(d->length);
    } else {
      out += U'\uFFFD';
      text.remove_prefix(1);
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
char32_t ascii_lower_char(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The file scheme is special but gets nullopt here, like an unknown scheme. The parser compares
// this result with the port it read, and an empty optional never equals a number.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent sign is allowed here, so opaque hosts can carry escapes. is_forbidden_domain adds
// it, because domains are checked after decoding.
bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Percent-decoding to bytes.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the sign; a stray or cut-off percent is copied
    // unchanged. For %41 the digits give 4 * 16 + 1 = 65, the letter A. The bytes produced need
    // not be valid UTF-8.
    if (text[i] == '%' && i + 2 < text.size() &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHexLower[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written its own colon, so one more completes the
      // pair; at index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    std::uint16_t v = pieces[i];
    do {
      hex.insert(hex.begin(), kHexLower[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Reads the text between the brackets. piece_index is the next slot to fill, and compress is the
// slot that follows a double colon, or -1 if there was none. Without a double colon exactly eight
// pieces are required, so empty text fails.
std::optional<std::string> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    // The separator after a piece is consumed together with that piece, so a colon here is the
    // second half of a double colon. Two of them would leave the lengths of the gaps undecided.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot shows that the digits just read were decimal, so they are rewound and read again as
    // the first IPv4 part. The IPv4 tail fills two pieces, hence the limit of index 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          // The value -1 means no digit has been read yet. A digit after a leading 0 is refused,
          // so 0 is accepted and 01 is not.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: 192 and 168 give 192 * 256 + 168 = 49320, which is
        // c0a8. The index moves on after the second and fourth parts.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after the double colon to the end, last one first, and leaves zeros in
  // the gap. For ::1 the value sits in slot 1 with compress at 1, so a single swap puts it in slot
  // 7.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return serialize_ipv6(address);
}

// One IPv4 part; nullopt when it is not a number. Values are capped just
// above 2^32 so that an overlong text cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // 0x1F is read as hex and 017 as octal 15, while a lone 0 stays decimal. A bare 0x leaves no
  // digits and counts as 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > (1ULL << 33)) value = (1ULL << 33);
  }
  return value;
}

// The parts are views into text, which must outlive them. The result is never empty: empty text
// gives one empty part and a trailing dot gives an empty last part, so callers can use back()
// unchecked.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit label counts even if it is not a valid number. A last label of 09 therefore goes
  // to parse_ipv4 and fails there as bad octal, and does not pass as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, with the last one filling all the bytes that remain. Both 127.1 and
// 0x7f000001 become 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part covers 5 - n bytes for n parts: with two parts the limit is 2^24, with four it
  // is 256.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call and kept for the life of the process. If opening fails the pointer
  // stays null, so later calls return nullopt even though their own status shows no error.
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                           UIDNA_NONTRANSITIONAL_TO_ASCII |
                                           UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &status);
  if (idna == nullptr || U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU reports the length it needs, so the buffer is resized and the call repeated.
  // The status must be reset first, because ICU functions return at once when entered with a
  // failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Hyphen placement and DNS lengths are not checked by URLs.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                     UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                     UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Problems with the name itself are reported in info.errors and not in status, so both have to
  // be tested.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

// Bracketed text must be IPv6 whatever the scheme. With not_special set, other text is kept as an
// opaque host, which may be empty. A lone opening bracket fails the back() test, before the substr
// length could wrap.
std::optional<std::string> parse_host(std::u32string_view in, bool not_special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (not_special) {
    std::string out;
    for (char32_t c : in) {
      if (is_forbidden_host(c)) return std::nullopt;
      append_encoded(out, c, EncodeSet::c0);
    }
    return out;
  }
  // Decoding comes before conversion and the forbidden check, so ex%61mple.com becomes
  // example.com, and a slash written as %2F is still refused.
  std::string bytes = percent_decode(to_utf8(in));
  std::u32string decoded = decode_utf8_lossy(bytes);
  if (!decoded.empty() && decoded.front() == U'\uFEFF') decoded.erase(0, 1);
  auto ascii = domain_to_ascii(to_utf8(decoded));
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain(c)) return std::nullopt;
  // The test runs on the converted name, where full-width digits have already become ASCII. Once
  // it holds, a failed IPv4 parse rejects the host.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_windows_drive_letter(std::u32string_view s, bool normalized_only) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

// Escaped dots count as dots, since %2e%2e would otherwise stay in the path as an ordinary
// segment. Lowercasing covers mixed forms such as %2E%2e.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lower;
  for (char c : s) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

enum class State {
  scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes,
  path_or_authority, authority, host, port, file, file_slash, file_host, path_start, path,
  opaque_path, query, fragment
};

// A state passes the current character on to the next state by decrementing p, which the loop
// increment cancels. Path segments collect in a vector and are joined into url.path at the end,
// while an opaque path is appended to url.path directly.
std::optional<Url> parse(std::string_view raw) {
  std::u32string in = decode_utf8_lossy(raw);
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  std::size_t b = 0, e = in.size();
  while (b < e && in[b] <= 0x20) ++b;
  while (e > b && in[e - 1] <= 0x20) --e;
  std::u32string input;
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') input += in[i];

  Url url;
  std::vector<std::string> segments;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  State state = State::scheme_start;
  auto at = [&](std::ptrdiff_t i) {
    return i >= 0 && static_cast<std::size_t>(i) < input.size() ? input[static_cast<std::size_t>(i)] : kEof;
  };
  auto remaining_starts_with = [&](std::ptrdiff_t p, char32_t c) { return at(p + 1) == c; };
  auto shorten_path = [&] {
    if (url.scheme == "file" && segments.size() == 1) {
      auto seg = decode_utf8_lossy(segments[0]);
      if (is_windows_drive_letter(seg, true)) return;
    }
    if (!segments.empty()) segments.pop_back();
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    char32_t c = at(p);
    // Has to be computed inside the loop, because url.scheme is filled in by the scheme state.
    bool special = url.special();
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower_char(c);
          state = State::scheme;
        } else {
          return std::nullopt;  // no scheme, and there is no base
        }
        break;
      case State::scheme:
        if (c != kEof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower_char(c);
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;
      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::authority:
        if (c == '@') {
          // The previous @ turned out to belong to the credentials, so it is put back in escaped
          // form: a@b@host gives the username a%40b. The percent sign is not in the userinfo set,
          // so it is not escaped again.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // The first colon separates name and password; later ones are stored as %3A. The flag
            // outlives this loop because credentials containing an @ arrive in several chunks.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, cp, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // No further @ came, so the buffered text is the host. Going back by its length plus
          // one, followed by the loop increment, restarts at its first character.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c;
        }
        break;
      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::port:
        if (is_ascii_digit(c)) {
          buffer += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Tested after each digit, so a long run of digits cannot overflow port, and leading
              // zeros are harmless.
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::file:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host = "";
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += c;
        }
        break;
      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          std::string seg = to_utf8(buffer);
          bool slash = c == '/' || (special && c == '\\');
          // A dot segment that ends the path leaves an empty segment behind, which keeps the
          // trailing slash: /a/b/.. becomes /a/, while /a/b/../c becomes /a/c.
          if (is_double_dot(seg)) {
            shorten_path();
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(seg)) {
            if (!slash) segments.emplace_back();
          } else {
            // Rewrites C| as C:, the form that shorten_path recognises. The pipe is still there to
            // match because the path set does not escape it.
            if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer, false)) {
              seg[1] = ':';
            }
            segments.push_back(std::move(seg));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          // Kept encoded in the buffer so that "%2e" segments stay recognisable.
          std::string encoded;
          append_encoded(encoded, c, EncodeSet::path);
          buffer += decode_utf8_lossy(encoded);
        }
        break;
      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          // An opaque path has no segments, so dots and slashes stay as written: mailto:a/../b is
          // not shortened.
          append_encoded(url.path, c, EncodeSet::c0);
        }
        break;
      case State::query:
        if (c == kEof || c == '#') {
          // The dereference relies on the rule that each switch to this state first sets url.query
          // to an empty string; url.fragment follows the same rule.
          for (char32_t cp : buffer)
            append_encoded(*url.query, cp, special ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    if (c == kEof && p >= static_cast<std::ptrdiff_t>(input.size())) break;
  }
  if (!url.opaque_path) {
    url.path.clear();
    for (const auto& seg : segments) {
      url.path += '/';
      url.path += seg;
    }
  }
  return url;
}

}  // namespace url_detail

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path that starts with two slashes would be read back as an authority. With
    // the prefix, foo:/.//bar parses to the path //bar again.
    out += "/.";
  }
  out += path;
  // An empty query or fragment differs from an absent one, so a bare ? or # is kept.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view input) { return url_detail::parse(input); }

}  // namespace kestrova::base
