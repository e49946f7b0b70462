#pragma once

// The JSON writers: the compact form (no white space at all) and the
// indented form of stored files (two spaces per level, ": " after a key, one
// member or element per line, "{}" and "[]" when empty, no line end after the
// last bracket). Both append to one growing buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::base::json {

// Appends `text` as a JSON string: quotation mark, backslash and control
// characters escaped (\b \f \n \r \t, else \u00xx with lower-case digits),
// every other character as it is. Bytes that are not well-formed UTF-8 are
// written as U+FFFD, so the output always reads back.
void append_quoted(std::string& out, std::string_view text);

// Appends a float in its shortest form that reads back to the same double and
// reads back as a float: 1.0 stays "1.0", 1e16 is "1e16", 0.001 is "0.001".
// Infinities and NaN, which JSON cannot hold, are written as null.
void append_number(std::string& out, double value);

enum class Layout { compact, indented };

// Writes one value, made of calls in JSON order: begin_object(), then key()
// and a value for each member, end_object(); begin_array(), the elements,
// end_array(). `out` must stay alive while the writer is in use.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::compact) : out_(out), layout_(layout) {}

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void write_null();
  void write_bool(bool value);
  void write_int(std::int64_t value);
  void write_uint(std::uint64_t value);
  void write_float(double value);
  void write_string(std::string_view value);

  // A free value: object members come in the order of its map (ascending
  // byte order of the keys), number kinds as they are held.
  void write_value(const nlohmann::json& value);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

 private:
  struct Level {
    bool array;
    bool empty;
  };
  void before_value();
  void new_line();
  void open(char bracket, bool array);
  void close(char bracket);

  std::string& out_;
  Layout layout_;
  std::vector<Level> levels_;
};

}  // namespace kestrova::base::json
