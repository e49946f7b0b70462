#pragma once

// Reads the columns of one row into the fields of a record, in position
// order, keeping the first failure: once a column has failed, later reads do
// nothing and result() answers that failure, so a row that does not fit
// fails as a whole.

#include <kestrova/base/json.hpp>
#include <kestrova/base/json_deferred.hpp>
#include <kestrova/core/sqlite.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kestrova::core {

// A stored JSON text (a column read as text) as a T; text that does not read
// is StoreError::Json with the reader's message.
template <class T>
StoreResult<T> read_stored(std::string_view text) {
  auto value = base::json::read<T>(text);
  if (!value) return std::unexpected(StoreError::json(value.error().text()));
  return std::move(*value);
}

class RowFields {
 public:
  explicit RowFields(const Row& row) : row_(row) {}

  // Each reader copies the column in place; only a column that does not
  // read asks the row's reader for its error.
  RowFields& text(int column, std::string& out) {
    if (!error_ && !row_.copy_text(column, out)) fail(row_.text_view(column));
    return *this;
  }
  RowFields& optional_text(int column, std::optional<std::string>& out) {
    if (!error_ && !row_.copy_optional_text(column, out)) fail(row_.optional_text_view(column));
    return *this;
  }
  RowFields& integer(int column, std::int64_t& out) {
    if (!error_ && !row_.copy_integer(column, out)) fail(row_.integer(column));
    return *this;
  }
  RowFields& optional_integer(int column, std::optional<std::int64_t>& out) {
    if (!error_ && !row_.copy_optional_integer(column, out)) fail(row_.optional_integer(column));
    return *this;
  }
  RowFields& flag(int column, bool& out) {
    std::int64_t value = 0;
    if (error_) return *this;
    if (row_.copy_integer(column, value)) {
      out = value != 0;
    } else {
      fail(row_.flag(column));
    }
    return *this;
  }

  // A text column holding the whole JSON text of a T.
  // The reader checks the text's UTF-8 as it goes, so the bytes are read in
  // place; when it fails on text that is not UTF-8, the failure is the one
  // text() gives for such a column.
  template <class T>
  RowFields& json(int column, T& out) {
    if (error_) return *this;
    std::string_view text;
    if (!row_.view_unchecked_text(column, text)) {
      fail(row_.unchecked_text_view(column));
      return *this;
    }
    auto value = base::json::read<T>(text);
    if (value) {
      out = std::move(*value);
    } else {
      json_failure(column, value.error());
    }
    return *this;
  }

  // A text column holding a free value, kept as its text (checked here, so
  // that a row that does not read fails here as it would when parsed) until
  // something reads it.
  RowFields& json(int column, base::json::DeferredValue& out) {
    if (error_) return *this;
    std::string_view text;
    if (!row_.view_unchecked_text(column, text)) {
      fail(row_.unchecked_text_view(column));
      return *this;
    }
    if (text == "null") {
      out = nullptr;
    } else if (auto checked = base::json::check_value_text(text)) {
      out = base::json::DeferredValue::from_checked_text(std::string(text));
    } else {
      json_failure(column, checked.error());
    }
    return *this;
  }

  // A text column holding the bare spelling of an enumeration, read as the
  // JSON string of that text.
  template <class E>
  RowFields& spelling(int column, E& out) {
    std::string text;
    if (!text_of(column, text)) return *this;
    return parse(column, base::json::to_string(text), out);
  }

  template <class T>
  StoreResult<std::remove_cvref_t<T>> result(T&& value) {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(value);
  }
  // The outcome of a row read into a record in place.
  StoreResult<void> done() {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  // A JSON column that did not read: the failure text() gives when its bytes
  // are not UTF-8, else the reader's.
  void json_failure(int column, const base::json::Error& failure) {
    if (auto checked = row_.text_view(column); !checked) {
      error_ = std::move(checked.error());
    } else {
      error_ = column_conversion_error(column, failure.text());
    }
  }

  // The error of a reader that failed where its fast copy did.
  template <class T>
  void fail(StoreResult<T> value) {
    error_ = value ? StoreError::sqlite_layer("column read inconsistently") : std::move(value.error());
  }

  template <class T>
  RowFields& take(StoreResult<T> value, T& out) {
    if (error_) return *this;
    if (value) {
      out = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
    return *this;
  }

  bool text_of(int column, std::string& out) {
    take(row_.text(column), out);
    return !error_;
  }

  template <class T>
  RowFields& parse(int column, std::string_view text, T& out) {
    auto value = base::json::read<T>(text);
    if (value) {
      out = std::move(*value);
    } else {
      error_ = column_conversion_error(column, value.error().text());
    }
    return *this;
  }

  const Row& row_;
  std::optional<StoreError> error_;
};

}  // namespace kestrova::core
