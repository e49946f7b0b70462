/*
 * Reads JSON from a text held in memory, moving one position forward as callers ask for the next
 * value, and can build a whole nlohmann::json tree. A container is opened with begin_array or
 * begin_object, then walked with next_element or next_key, the member's value being read between
 * two calls. Those answer false both at the closing bracket and on a failure, so callers ask ok()
 * afterwards. The first failure is kept with its line and column, and later reads then answer
 * false. finish() comes last and refuses anything but white space after the value.
 */
#include "kestrova/base/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrova/base/json_value.hpp"
#include "kestrova/base/json_writer.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::base::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A float's text whose magnitude is too large or too small for a double:
// tells the two apart by the position of its first significant digit.
bool underflows(std::string_view number) {
  long long exponent = 0;
  if (const auto e = number.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (const char c : digits) {
      exponent = exponent * 10 + (c - '0');
      // Stopping here also keeps a long run of exponent digits from overflowing the sum.
      if (exponent > 100000) break;  // far beyond any double either way
    }
    if (negative) exponent = -exponent;
    number = number.substr(0, e);
  }
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const auto point = number.find('.');
  // Without a point, find gives npos and `whole` is the entire number.
  const std::string_view whole = number.substr(0, point);
  long long magnitude = 0;  // decimal exponent of the first significant digit, plus one
  if (whole.find_first_not_of('0') != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - whole.find_first_not_of('0'));
  } else if (point != std::string_view::npos) {
    const std::string_view fraction = number.substr(point + 1);
    const auto first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos) return true;  // all zeros
    magnitude = -static_cast<long long>(first);
  }
  // With this sum as n, the value lies from 10^(n-1) up to 10^n. The number is already known to be
  // outside a double's range, so the sign of n is enough: 1e400 gives 1 + 400 = 401, too large;
  // 0.001e-400 gives -2 - 400 = -402, too small.
  return magnitude + exponent <= 0;
}

}  // namespace

std::string Error::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(const Number& number) {
  switch (number.type) {
    case Number::Type::unsigned_integer:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case Number::Type::negative_integer:
      return "integer `" + std::to_string(number.negative_value) + "`";
    case Number::Type::floating: {
      std::string text = "floating point `";
      append_number(text, number.float_value);
      return text + "`";
    }
  }
  return {};
}

// The reader keeps a view, not a copy, so the text must outlive it and any key handed out as a
// view of that text.
Reader::Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

void Reader::skip_white_space() {
  while (!at_end()) {
    const char c = current();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// `index` counts the characters up to and including the one meant: the
// character at offset i is meant by i + 1, and 0 means none (an empty text).
bool Reader::fail_at(std::size_t index, std::string message) {
  // The first failure wins: what callers report while backing out of it must not replace its
  // message or position.
  if (failed_) return false;
  failed_ = true;
  error_ = Error{std::move(message), 1, 0};
  if (index == 0) return false;
  const std::size_t offset = std::min(index, text_.size()) - 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++error_.line;
      line_start = i + 1;
    }
  }
  error_.column = offset - line_start + 1;
  return false;
}

// As an index, pos_ means the character just before the position, so this blames the last
// character consumed. It suits a value that was read in full and then refused.
bool Reader::fail(std::string message) { return fail_at(pos_, std::move(message)); }

// Blames the character about to be read, or the last one of the text when none is left.
bool Reader::fail_here(std::string message) {
  return fail_at(std::min(pos_ + 1, text_.size()), std::move(message));
}

// key_end_ is the offset of the closing quote of the latest key, and adding 1 turns it into an
// index. Reading a value that holds objects moves key_end_ to their keys, so call this before
// reading such a value.
bool Reader::fail_at_key(std::string message) { return fail_at(key_end_ + 1, std::move(message)); }

bool Reader::fail_syntax(std::string_view message) {
  return fail_here(std::string(at_end() ? "EOF while parsing a value" : message));
}

// Skips white space but leaves the value unread, judging by its first character alone. A word such
// as "nope" therefore counts as null here, and read_null finds the fault.
bool Reader::peek(Kind& kind) {
  if (failed_) return false;
  skip_white_space();
  if (at_end()) return fail_here("EOF while parsing a value");
  switch (current()) {
    case 'n': kind = Kind::null; return true;
    case 't':
    case 'f': kind = Kind::boolean; return true;
    case '"': kind = Kind::string; return true;
    case '[': kind = Kind::array; return true;
    case '{': kind = Kind::object; return true;
    default:
      if (current() == '-' || is_digit(current())) {
        kind = Kind::number;
        return true;
      }
      return fail_here("expected value");
  }
}

// Going character by character puts the error on the first wrong one: "nuxl" fails at its third.
// What follows the word is not looked at; in "nullx" the x is left for the next read to refuse.
bool Reader::read_literal(std::string_view word) {
  for (const char c : word) {
    if (at_end()) return fail_here("EOF while parsing a value");
    if (current() != c) return fail_here("expected ident");
    ++pos_;
  }
  return true;
}

bool Reader::read_null() {
  if (failed_) return false;
  skip_white_space();
  return read_literal("null");
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  skip_white_space();
  // Whatever does not start with t is matched against "false", so a wrong character or the end of
  // the text gets its error from read_literal. `out` is set even when the word then proves wrong.
  if (!at_end() && current() == 't') {
    out = true;
    return read_literal("true");
  }
  out = false;
  return read_literal("false");
}

bool Reader::read_number(Number& out) {
  if (failed_) return false;
  skip_white_space();
  return scan_number(&out);
}

bool Reader::read_string(std::string& out) {
  if (failed_) return false;
  skip_white_space();
  if (at_end() || current() != '"') return fail_syntax("expected value");
  // The old content goes only once a string has begun. If the string fails later, `out` may hold
  // the part decoded before the fault.
  out.clear();
  return scan_string(&out);
}

bool Reader::scan_number(Number* out) {
  const std::size_t start = pos_;
  const bool negative = !at_end() && current() == '-';
  if (negative) ++pos_;
  if (at_end()) return fail_syntax("invalid number");
  if (current() == '0') {
    ++pos_;
    // JSON allows no leading zeros, so 0 and 0.5 pass but 01 does not.
    if (!at_end() && is_digit(current())) return fail_here("invalid number");
  } else if (is_digit(current())) {
    while (!at_end() && is_digit(current())) ++pos_;
  } else {
    return fail_here("invalid number");
  }
  const std::size_t whole_end = pos_;
  bool floating = false;
  if (!at_end() && current() == '.') {
    ++pos_;
    if (at_end() || !is_digit(current())) return fail_syntax("invalid number");
    while (!at_end() && is_digit(current())) ++pos_;
    floating = true;
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    ++pos_;
    if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
    if (at_end() || !is_digit(current())) return fail_syntax("invalid number");
    while (!at_end() && is_digit(current())) ++pos_;
    floating = true;
  }
  // Without `out` only the grammar is checked and nothing is converted, so a skipped 1e999 passes
  // although reading it as a number would fail.
  if (out == nullptr) return true;

  if (!floating) {
    std::uint64_t magnitude = 0;
    const char* first = text_.data() + start + (negative ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, text_.data() + whole_end, magnitude);
    // A negative integer may reach one further than a positive signed one: -9223372036854775808
    // fits, while -9223372036854775809 goes on to be read as a float. Without a sign the limit is
    // that of 64 unsigned bits, 18446744073709551615.
    constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
    if (ec == std::errc{} && (!negative || magnitude <= kNegativeLimit)) {
      *out = Number{};
      out->minus = negative;
      // -0 has no negative integer to hold its sign, so it is stored as unsigned 0 and `minus`
      // alone tells it from 0.
      if (negative && magnitude != 0) {
        out->type = Number::Type::negative_integer;
        // The subtraction wraps in unsigned arithmetic and the cast gives the negative value.
        // Casting first and negating afterwards would overflow for a magnitude of 2^63.
        out->negative_value = static_cast<std::int64_t>(0 - magnitude);
      } else {
        out->unsigned_value = magnitude;
      }
      return true;
    }
    // Beyond the 64-bit ranges: read as a float below.
  }
  const std::string_view number = text_.substr(start, pos_ - start);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error, but too small becomes zero with its sign kept: 1e400 is refused and
    // -1e-400 gives -0.0.
    if (!underflows(number)) return fail("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != number.data() + number.size()) {
    return fail("invalid number");
  }
  *out = Number{};
  out->minus = negative;
  out->type = Number::Type::floating;
  out->float_value = value;
  // Marks a number written without a fraction or exponent that did not fit 64 bits; read_value
  // uses the mark to tell it from a true float.
  out->wide_integer = !floating;
  return true;
}

bool Reader::scan_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail_here("EOF while parsing a string");
    const int digit = hex_value(current());
    // pos_ still stands on the bad digit, so the error names that character and not the start of
    // the escape.
    if (digit < 0) return fail_here("invalid escape");
    out = out * 16 + static_cast<std::uint32_t>(digit);
    ++pos_;
  }
  return true;
}

// At the character after a backslash.
bool Reader::scan_escape(std::string* out) {
  if (at_end()) return fail_here("EOF while parsing a string");
  const char c = current();
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    // Leaves `plain` at 0, which leads to the hexadecimal branch below.
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  ++pos_;
  if (plain != 0) {
    if (out != nullptr) out->push_back(plain);
    return true;
  }
  std::uint32_t unit = 0;
  if (!scan_hex4(unit)) return false;
  char32_t scalar = unit;
  // This range holds second halves of a surrogate pair, which cannot come first.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (at_end()) return fail_here("EOF while parsing a string");
    if (current() != '\\') return fail_here("unexpected end of hex escape");
    ++pos_;
    if (at_end()) return fail_here("EOF while parsing a string");
    if (current() != 'u') return fail_here("unexpected end of hex escape");
    ++pos_;
    std::uint32_t low = 0;
    if (!scan_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    scalar = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) append_utf8(*out, scalar);
  return true;
}

// At the opening quote. Appends the decoded text to `out` when given.
bool Reader::scan_string(std::string* out) {
  // The quote is stepped over without a test; callers have already seen it at this position.
  ++pos_;
  std::size_t run = pos_;  // start of the characters copied as they are
  const auto flush = [&] {
    if (out != nullptr) out->append(text_.substr(run, pos_ - run));
  };
  while (true) {
    if (at_end()) return fail_here("EOF while parsing a string");
    // As a signed char, a byte of 0x80 or more would be negative and pass for a control character
    // below.
    const auto c = static_cast<unsigned char>(current());
    if (c == '"') {
      flush();
      ++pos_;
      return true;
    }
    if (c == '\\') {
      // The pending run must be copied before pos_ moves, or the backslash would go into the text.
      // The next run starts after the escape, whose decoded form scan_escape has appended.
      flush();
      ++pos_;
      if (!scan_escape(out)) return false;
      run = pos_;
    } else if (c < 0x20) {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (c < 0x80) {
      // The rest of a run of plain characters in one tight loop.
      const char* const data = text_.data();
      // The character at pos_ has been tested already. The scan stops at whatever needs one of the
      // outer branches, which then looks at it afresh.
      std::size_t at = pos_ + 1;
      while (at < text_.size()) {
        const auto next = static_cast<unsigned char>(data[at]);
        if (next == '"' || next == '\\' || next < 0x20 || next >= 0x80) break;
        ++at;
      }
      pos_ = at;
    } else {
      // Only checks the sequence and steps over it; its bytes stay part of the run and are copied
      // by the next flush.
      const auto decoded = decode_scalar(text_.substr(pos_));
      if (!decoded) return fail_here("invalid unicode code point");
      pos_ += decoded->length;
    }
  }
}

bool Reader::open(char bracket) {
  if (failed_) return false;
  skip_white_space();
  if (at_end() || current() != bracket) return fail_syntax("expected value");
  // Tested before counting, so max_depth_ containers may be open at once and the error points at
  // the bracket that would be one too many.
  if (depth_ >= max_depth_) return fail_here("recursion limit exceeded");
  ++depth_;
  ++pos_;
  // Tells next_member that no comma is due yet.
  just_opened_ = true;
  return true;
}

bool Reader::begin_array() { return open('['); }
bool Reader::begin_object() { return open('{'); }

// Moves past the separator before the next member, or past the closing
// bracket. Answers true when a member follows.
bool Reader::next_member(char close, bool object) {
  if (failed_) return false;
  skip_white_space();
  const char* eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
  if (at_end()) return fail_here(eof);
  // The flag is cleared before the closing bracket is looked at, so an empty container leaves none
  // behind for its parent. In "[[]1]" the inner list closes with the flag cleared, and the outer
  // one then insists on a comma before the 1.
  const bool first = std::exchange(just_opened_, false);
  // The end of the container answers false without recording a failure, which is why callers need
  // ok() to know which of the two happened.
  if (current() == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (current() != ',') return fail_here(object ? "expected `,` or `}`" : "expected `,` or `]`");
    ++pos_;
    skip_white_space();
    if (at_end()) return fail_here(object ? eof : "EOF while parsing a value");
    // Without this test the bracket in "[1,]" would be taken for the start of a value and get a
    // less exact message.
    if (current() == close) return fail_here("trailing comma");
  }
  return true;
}

bool Reader::next_element() { return next_member(']', false); }

bool Reader::next_key(std::string_view& key) {
  if (!next_member('}', true)) return false;
  if (current() != '"') return fail_here("key must be a string");
  // A key of plain ASCII characters is handed as a view of the text itself;
  // any other key is read with its escapes and checks into key_.
  const char* const data = text_.data();
  const std::size_t start = pos_ + 1;
  std::size_t at = start;
  while (at < text_.size()) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++at;
  }
  std::string_view name;
  if (at < text_.size() && data[at] == '"') {
    name = text_.substr(start, at - start);
    pos_ = at + 1;
  } else {
    // pos_ is still at the opening quote, so scan_string reads the key from its start. key_ is
    // reused: the view handed out lasts until another key is read this way, perhaps inside this
    // member's own value. Copy the key first if it is needed after that.
    key_.clear();
    if (!scan_string(&key_)) return false;
    name = key_;
  }
  // Must be taken before the white space and the colon are passed, since fail_at_key relies on it
  // to point at the key.
  key_end_ = pos_ - 1;
  skip_white_space();
  if (at_end()) return fail_here("EOF while parsing an object");
  if (current() != ':') return fail_here("expected `:`");
  ++pos_;
  key = name;
  return true;
}

// Checks the syntax of one value and keeps nothing. Nested containers recurse, to a depth that
// open() bounds by max_depth_.
bool Reader::skip_value() {
  Kind kind{};
  if (!peek(kind)) return false;
  switch (kind) {
    case Kind::null: return read_null();
    case Kind::boolean: {
      bool ignored = false;
      return read_bool(ignored);
    }
    case Kind::number: return scan_number(nullptr);
    case Kind::string: return scan_string(nullptr);
    case Kind::array:
      if (!begin_array()) return false;
      while (next_element()) {
        if (!skip_value()) return false;
      }
      return ok();
    case Kind::object: {
      if (!begin_object()) return false;
      std::string_view key;
      while (next_key(key)) {
        if (!skip_value()) return false;
      }
      return ok();
    }
  }
  return false;
}

bool Reader::skip_value_without_limit() {
  // Iterative, so that a deep value cannot exhaust the stack.
  const std::size_t limit = std::exchange(max_depth_, std::numeric_limits<std::size_t>::max());
  // Holds one entry for each container still open, true for an object, and so does the work of the
  // call stack.
  std::vector<bool> open_objects;
  // Opens a container without reading its members, or passes a whole scalar.
  const auto start_value = [&]() {
    Kind kind{};
    if (!peek(kind)) return false;
    if (kind == Kind::array) {
      open_objects.push_back(false);
      return begin_array();
    }
    if (kind == Kind::object) {
      open_objects.push_back(true);
      return begin_object();
    }
    // Containers have been dealt with above, so this call does not recurse.
    return skip_value();
  };
  bool good = start_value();
  while (good && !open_objects.empty()) {
    std::string_view key;
    // The innermost container decides whether a key or a bare element comes next, and which
    // bracket may close it.
    const bool more = open_objects.back() ? next_key(key) : next_element();
    if (more) {
      good = start_value();
    } else if (ok()) {
      // A closed container is itself a finished member of its parent, so the loop goes on there.
      // For "[{}]" the list and then the object are pushed, the object and then the list are
      // popped, and the empty stack ends the value.
      open_objects.pop_back();
    } else {
      good = false;
    }
  }
  // The loop has no early return, so the limit comes back after a failure too.
  max_depth_ = limit;
  return good;
}

// Builds one value with everything below it. A failure inside a container leaves `out` holding the
// members read so far, so its content counts only when the answer is true.
bool Reader::read_value(nlohmann::json& out) {
  Kind kind{};
  if (!peek(kind)) return false;
  switch (kind) {
    case Kind::null:
      out = nullptr;
      return read_null();
    case Kind::boolean: {
      bool value = false;
      if (!read_bool(value)) return false;
      out = value;
      return true;
    }
    case Kind::number: {
      Number number;
      // peek has already passed the white space, so this is the number's first character and the
      // slice below holds exactly its own text.
      const std::size_t start = pos_;
      if (!scan_number(&number)) return false;
      // A double cannot tell neighbouring integers of this size apart, so with the option set the
      // number's own characters are used instead of float_value.
      if (number.wide_integer && wide_integers_as_text_) {
        out = written(std::string(text_.substr(start, pos_ - start)));
        return true;
      }
      switch (number.type) {
        case Number::Type::unsigned_integer: out = number.unsigned_value; break;
        case Number::Type::negative_integer: out = number.negative_value; break;
        case Number::Type::floating: out = number.float_value; break;
      }
      return true;
    }
    case Kind::string: {
      std::string value;
      if (!scan_string(&value)) return false;
      out = std::move(value);
      return true;
    }
    case Kind::array: {
      out = nlohmann::json::array();
      auto& elements = out.get_ref<nlohmann::json::array_t&>();
      if (!begin_array()) return false;
      while (next_element()) {
        // Room for a few elements at once: most arrays are short.
        if (elements.empty()) elements.reserve(4);
        // The reference to the new element stays valid through the call, because this list grows
        // again only after the element has been read.
        if (!read_value(elements.emplace_back())) return false;
      }
      return ok();
    }
    case Kind::object: {
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      if (!begin_object()) return false;
      std::string_view key;
      while (next_key(key)) {
        // Keys mostly come in ascending order (as the writer puts them): the
        // end is then the right place. A repeated key's value is read over
        // the earlier one, so the last one stays.
        const auto member = members.try_emplace(members.end(), std::string(key));
        // On a repeated key the member found is the earlier one, so {"a":1,"a":2} leaves a at 2.
        if (!read_value(member->second)) return false;
      }
      return ok();
    }
  }
  return false;
}

bool Reader::finish() {
  if (failed_) return false;
  skip_white_space();
  if (!at_end()) return fail_here("trailing characters");
  return true;
}

// Reads a scalar in full before refusing it, so a syntax fault in it is reported first and the
// message can show the value. The error then points at the scalar's last character: null where
// "u64" was expected fails at its final l.
bool Reader::fail_type(std::string_view expected) {
  Kind kind{};
  if (!peek(kind)) return false;
  std::string found;
  switch (kind) {
    case Kind::null:
      if (!read_null()) return false;
      found = "null";
      break;
    case Kind::boolean: {
      bool value = false;
      if (!read_bool(value)) return false;
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::number: {
      Number number;
      if (!scan_number(&number)) return false;
      found = describe(number);
      break;
    }
    case Kind::string: {
      std::string value;
      if (!scan_string(&value)) return false;
      found = "string ";
      append_quoted(found, value);
      break;
    }
    case Kind::array:
      // The contents are left unread, so the error points at the opening bracket.
      return fail_here("invalid type: sequence, expected " + std::string(expected));
    case Kind::object:
      return fail_here("invalid type: map, expected " + std::string(expected));
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

// For a number that was just read, since fail() points at the last character consumed. A float
// counts as the wrong type, an integer as a wrong value of the right type: 300 gives "invalid
// value: integer `300`, expected u8" when `expected` is "u8".
bool Reader::fail_number(const Number& number, std::string_view expected) {
  const std::string kind = number.type == Number::Type::floating ? "invalid type: " : "invalid value: ";
  return fail(kind + describe(number) + ", expected " + std::string(expected));
}

}  // namespace kestrova::base::json
