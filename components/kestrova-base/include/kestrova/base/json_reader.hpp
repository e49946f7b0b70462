#pragma once

// The JSON pull reader: reads values one token at a time straight from a text,
// so records fill their fields without an intermediate value tree.
//
// Every reading call answers false once the reader has failed; the first
// failure is kept in error() and later calls change nothing. A caller that
// sees false returns false itself, so a refusal travels up unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::base::json {

// Arrays and objects nest at most this deep; the outermost counts as one.
inline constexpr std::size_t kMaxDepth = 127;

// A refusal of the reader: its message and where the reader found the fault,
// line and column counted from 1, the column in bytes. Column 0 means the
// line's start, before any character (an empty text).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line <line> column <column>".
  std::string text() const;
};

// The kind of the next value, told by its first character.
enum class Kind { null, boolean, number, string, array, object };

// A JSON number as written. A number with a fraction or an exponent is a
// float, and so is an integer beyond the 64-bit ranges; other numbers are
// integers, non-negative ones unsigned ("-0" is the unsigned 0). `minus` tells
// that the text began with a minus sign, so a reader that refuses any sign
// can tell "-0" from "0".
struct Number {
  enum class Type { unsigned_integer, negative_integer, floating };
  Type type = Type::unsigned_integer;
  bool minus = false;
  std::uint64_t unsigned_value = 0;  // when unsigned_integer
  std::int64_t negative_value = 0;   // when negative_integer
  double float_value = 0;            // when floating
  // An integer beyond the 64-bit ranges, held as a float (its digits are in the text read).
  bool wide_integer = false;
};

// How a type error names what it found: `string "a"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const Number& number);

class Reader {
 public:
  // `text` must stay alive while the reader is in use. Deeper nesting than
  // `max_depth` fails with "recursion limit exceeded".
  explicit Reader(std::string_view text, std::size_t max_depth = kMaxDepth);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ok() const { return !failed_; }
  // The first failure; meaningful only once ok() is false.
  const Error& error() const { return error_; }

  // Skips white space and tells the kind of the next value without reading
  // it. Fails (answering false) when no value starts there.
  bool peek(Kind& kind);

  // Each of these reads one value of its kind; the caller has seen the kind
  // with peek(). Strings are checked: escapes, surrogate pairs, UTF-8, no raw
  // control characters.
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string& out);

  // Arrays: begin_array(), then next_element() before each element; it
  // answers true when an element follows and false at the closing bracket.
  // After the loop, ok() tells the end from a failure:
  //   if (!r.begin_array()) return false;
  //   while (r.next_element()) { ...read one element... }
  //   return r.ok();
  bool begin_array();
  bool next_element();

  // Objects: like arrays; next_key() reads the key and its colon and hands
  // the key as a view that stays valid until the next call on the reader.
  bool begin_object();
  bool next_key(std::string_view& key);

  // Reads and checks one value of any kind without keeping it.
  bool skip_value();
  // The same, but the value's own nesting is not held to the depth limit
  // (for values a reader drops, such as those of unknown keys).
  bool skip_value_without_limit();

  // Reads one value of any kind as a free value: integers as number_unsigned
  // or number_integer, floats as number_float; a key repeated in one object
  // keeps its last value.
  bool read_value(nlohmann::json& out);

  // From here on read_value keeps an integer beyond the 64-bit ranges as its
  // own text (a written value, json_value.hpp: the same digits written back),
  // instead of the float nearest to it. For a peer whose numbers pass through
  // unchanged, such as the request ids a server echoes.
  void keep_wide_integers() { wide_integers_as_text_ = true; }

  // Only white space may follow; else "trailing characters".
  bool finish();

  // Failing. Each records `message` with a position and answers false.
  // fail(): at the last character read (the end of the value just read, the
  // closing bracket of an object). fail_here(): at the next character.
  // fail_at_key(): at the closing quote of the key last read by next_key().
  bool fail(std::string message);
  bool fail_here(std::string message);
  bool fail_at_key(std::string message);

  // "invalid type: <what comes next>, expected <expected>". Reads the next
  // value when it is a scalar, to name it; points at the bracket of an array
  // or object.
  bool fail_type(std::string_view expected);

  // For an integer that does not fit: "invalid value: integer `<n>`,
  // expected <expected>"; for a float: the type error. At the number read.
  bool fail_number(const Number& number, std::string_view expected);

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  void skip_white_space();
  bool fail_at(std::size_t index, std::string message);
  bool fail_syntax(std::string_view message);  // "EOF while parsing a value" at the end
  bool open(char bracket);
  bool next_member(char close, bool object);
  bool read_literal(std::string_view word);
  bool scan_string(std::string* out);
  bool scan_escape(std::string* out);
  bool scan_hex4(std::uint32_t& out);
  bool scan_number(Number* out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool just_opened_ = false;  // the innermost array or object has no element yet
  std::size_t key_end_ = 0;
  std::string key_;
  bool failed_ = false;
  bool wide_integers_as_text_ = false;
  Error error_;
};

}  // namespace kestrova::base::json
