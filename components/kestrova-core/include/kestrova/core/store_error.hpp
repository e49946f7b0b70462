#pragma once

// The error of every operation on the conversation database, and the common
// check of texts before they are stored.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrova::core {

// A store failure. Its kind says where it came from; display() is the text
// that other subsystems show to the user.
class StoreError {
 public:
  // In this order: a user-facing text, an error of SQLite or of our SQLite
  // layer (parameter counts, missing rows, column types), a system
  // input/output error, an error of the JSON reader or writer.
  enum class Kind { Message, Sqlite, Io, Json };

  // A user-facing text, copied.
  static StoreError message(std::string_view text);
  // An error that SQLite reported: its extended result code and its own text.
  static StoreError sqlite(int code, std::string text);
  // A fault our SQLite layer found (wrong parameter count, column type, ...).
  static StoreError sqlite_layer(std::string text);
  // A query that had to return a row returned none.
  static StoreError no_rows();
  static StoreError io(const std::error_code& error);
  static StoreError io(std::string text);
  static StoreError json(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The carried text: the message itself, or the wrapped error's own text.
  const std::string& text() const noexcept { return text_; }
  // For Kind::Sqlite: SQLite's extended result code, or 0 when our layer
  // found the fault.
  int sqlite_code() const noexcept { return sqlite_code_; }
  // Whether this is the "query returned no rows" error of a single-row query.
  bool is_no_rows() const noexcept { return no_rows_; }

  // "研究记录读写失败：", "本地目录无法访问：" or "研究记录格式无效：" followed by
  // the wrapped error's text; a Message shows its text alone.
  std::string display() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  int sqlite_code_ = 0;
  bool no_rows_ = false;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The text without white space at both ends (a view into `text`) when it is
// non-empty, at most `max_chars` characters and free of U+0000; otherwise
// StoreError::Message "内容为空、过长或包含无效字符".
StoreResult<std::string_view> validate_text(std::string_view text, std::size_t max_chars);

}  // namespace kestrova::core
