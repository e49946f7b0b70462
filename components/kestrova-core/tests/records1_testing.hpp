#pragma once

// Shared by the record tests: what a reader makes of a text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::core::testing {

// Reading `text` as T: the record written back compactly, or the reader's
// message (its position is the reader's own concern).
template <class T>
std::string outcome(std::string_view text) {
  const auto value = base::json::read<T>(text);
  return value ? base::json::to_string(*value) : value.error().message;
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string expected;  // the written form, or the reader's message
};

template <class T>
void expect_outcomes(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<T>(c.text), c.expected) << c.name << "\n  input: " << c.text;
  }
}

}  // namespace kestrova::core::testing
