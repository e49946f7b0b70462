#pragma once

// What the record tests share: reading a text that must read, and the reader's
// message for a text that must not.

#include <kestrova/base/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrova::core::testing {

// The record read from `text`; a refusal fails the test.
template <class T>
T read_ok(std::string_view text) {
  auto value = base::json::read<T>(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().text()) << "\n  in: " << text;
  return value ? std::move(*value) : T{};
}

// The reader's message (without its position) for `text`; "read" when the
// text reads.
template <class T>
std::string read_failure(std::string_view text) {
  auto value = base::json::read<T>(text);
  return value ? std::string("read") : value.error().message;
}

// The compact text of `value` read back from its own text must equal it.
template <class T>
void expect_round_trip(const T& value) {
  const std::string text = base::json::to_string(value);
  auto back = base::json::read<T>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text() << "\n  in: " << text;
  EXPECT_TRUE(*back == value) << text;
}

}  // namespace kestrova::core::testing
