/*
 * Builds store errors of four kinds and turns them into display text. The stored text stays bare,
 * and only display puts the prefix of the kind before it.
 */
#include <kestrova/core/store_error.hpp>

#include <kestrova/base/text.hpp>

#include <utility>

namespace kestrova::core {

StoreError StoreError::message(std::string_view text) {
  return StoreError(Kind::Message, std::string(text));
}

StoreError StoreError::sqlite(int code, std::string text) {
  StoreError error(Kind::Sqlite, std::move(text));
  error.sqlite_code_ = code;
  return error;
}

// Unlike sqlite, this sets no code, for failures that come with a text only.
StoreError StoreError::sqlite_layer(std::string text) {
  return StoreError(Kind::Sqlite, std::move(text));
}

StoreError StoreError::no_rows() {
  StoreError error(Kind::Sqlite, "query returned no rows");
  // The flag lets callers recognize an empty result without comparing texts; the kind stays
  // Sqlite.
  error.no_rows_ = true;
  return error;
}

StoreError StoreError::io(const std::error_code& error) { return io(error.message()); }

StoreError StoreError::io(std::string text) { return StoreError(Kind::Io, std::move(text)); }

StoreError StoreError::json(std::string text) { return StoreError(Kind::Json, std::move(text)); }

std::string StoreError::display() const {
  switch (kind_) {
    case Kind::Message:
      return text_;
    case Kind::Sqlite:
      return "研究记录读写失败：" + text_;
    case Kind::Io:
      return "本地目录无法访问：" + text_;
    case Kind::Json:
      return "研究记录格式无效：" + text_;
  }
  return text_;
}

StoreResult<std::string_view> validate_text(std::string_view text, std::size_t max_chars) {
  // Whatever rule the text breaks, the caller gets the same message.
  if (auto valid = base::validate_text(text, max_chars)) return *valid;
  return std::unexpected(StoreError::message(base::kInvalidTextMessage));
}

}  // namespace kestrova::core
