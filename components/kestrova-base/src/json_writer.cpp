/*
 * Produces JSON text, compact or indented, by appending to out_ as calls arrive. Every value first
 * passes through before_value(), which adds the comma and line break an array element needs;
 * inside an object key() does that instead, so a member is one key() call followed by one value.
 * levels_ has an entry per open bracket and drives both commas and indentation, so each begin call
 * needs its matching end call. write_value() walks a whole tree through these same calls.
 */
#include "kestrova/base/json_writer.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kestrova/base/json_value.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::base::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit values, such as -9223372036854775808 and 18446744073709551615, take 20
  // characters, so to_chars always has room and its error code can be ignored.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the characters copied as they are
  std::size_t i = 0;
  // text[run, i) is the stretch still waiting to be copied. It must be flushed before anything
  // else is appended, and run then moves past the replaced byte. For a"b, the first flush copies
  // a, the escaped quote follows, run becomes 2, and the final flush copies b.
  const auto flush = [&] { out.append(text.substr(run, i - run)); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Malformed UTF-8 is replaced one byte at a time, so two stray bytes give two replacement
      // characters and decoding resumes at the very next byte.
      if (const auto decoded = decode_scalar(text.substr(i))) {
        i += decoded->length;
      } else {
        flush();
        out.append(kReplacement);
        run = ++i;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

void append_number(std::string& out, double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back to `value`, as d.ddde±x.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // digits is the mantissa without its point. 12.5 is printed as 1.25e+01, which gives digits 125,
  // exponent 1 and point 2, and is later split into 12 and 5.
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // A whole number: 1500 has digits 15 and point 4, so two zeros are added to give 1500.0. The
  // trailing .0 keeps the text recognizable as a float instead of an integer.
  if (length <= point && point <= 16) {
    out.append(digits).append(static_cast<std::size_t>(point - length), '0').append(".0");
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    // 0.00012 has digits 12 and point -3, so three zeros go between the decimal point and the
    // digits.
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else {
    // Very large and very small values keep an exponent: 1e16 has point 17 and 0.000001 has point
    // -5, and they come out as 1e16 and 1e-6.
    out.push_back(digits.front());
    if (length > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    append_integer(out, point - 1);
  }
}

void Writer::new_line() {
  out_.push_back('\n');
  out_.append(2 * levels_.size(), ' ');
}

void Writer::before_value() {
  // After a key the separator is already written, so adding one here would put a comma between the
  // key and its value.
  if (levels_.empty() || !levels_.back().array) return;  // top level, or after a key
  if (!levels_.back().empty) out_.push_back(',');
  levels_.back().empty = false;
  if (layout_ == Layout::indented) new_line();
}

void Writer::open(char bracket, bool array) {
  // The comma belongs to the enclosing level, so this must run before the new level is pushed.
  before_value();
  out_.push_back(bracket);
  levels_.push_back(Level{array, true});
}

void Writer::close(char bracket) {
  assert(!levels_.empty() && levels_.back().array == (bracket == ']'));
  const bool empty = levels_.back().empty;
  // Popping first puts the closing bracket at the parent's indentation. An empty container gets no
  // line break and stays [] or {}.
  levels_.pop_back();
  if (layout_ == Layout::indented && !empty) new_line();
  out_.push_back(bracket);
}

void Writer::begin_object() { open('{', false); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('[', true); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  assert(!levels_.empty() && !levels_.back().array);
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (layout_ == Layout::indented) new_line();
  append_quoted(out_, name);
  out_.append(layout_ == Layout::indented ? ": " : ":");
}

void Writer::write_null() {
  before_value();
  out_.append("null");
}

void Writer::write_bool(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::write_int(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::write_uint(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::write_float(double value) {
  before_value();
  append_number(out_, value);
}

void Writer::write_string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

void Writer::write_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: write_null(); return;
    case Type::boolean: write_bool(value.get<bool>()); return;
    case Type::number_integer: write_int(value.get<std::int64_t>()); return;
    case Type::number_unsigned: write_uint(value.get<std::uint64_t>()); return;
    case Type::number_float: write_float(value.get<double>()); return;
    case Type::string: write_string(value.get_ref<const std::string&>()); return;
    case Type::array:
      begin_array();
      for (const auto& element : value) write_value(element);
      end_array();
      return;
    case Type::object:
      begin_object();
      for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        key(name);
        write_value(member);
      }
      end_object();
      return;
    case Type::binary:
      // Wrapped text is spliced in verbatim and keeps its own line breaks and spacing whatever
      // layout_ says; only the separator before it comes from this writer.
      if (is_written(value)) {
        before_value();
        const auto& bytes = value.get_binary();
        out_.append(bytes.begin(), bytes.end());
        return;
      }
      begin_array();
      // Binary data without the marker becomes an array of numbers from 0 to 255.
      for (const auto byte : value.get_binary()) write_uint(byte);
      end_array();
      return;
  }
}

}  // namespace kestrova::base::json
