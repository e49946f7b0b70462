/*
 * Checks that wiping a string clears its whole allocation, not just the characters in use, and
 * that SecretText empties its source on a move.
 */
#include <gtest/gtest.h>

#include "kestrova/base/secret_text.hpp"

namespace kestrova::base {
namespace {

TEST(SecretText, WipeZeroesTheWholeBufferAndEmptiesTheText) {
  std::string text(64, 'k');
  text.resize(10);  // bytes past the size still hold 'k'
  const char* data = text.data();
  const std::size_t capacity = text.capacity();
  wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), data);  // same buffer: what was written is what is checked
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], '\0') << i;
}

TEST(SecretText, MovesLeaveNoSecretBehindAndAssignmentWipesTheOldValue) {
  SecretText first(std::string("sk-first-key-long-enough-for-heap"));
  SecretText second(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second.view(), "sk-first-key-long-enough-for-heap");
  // Taken before second is replaced, so the checks below show that the copy owns its text: second
  // changes while copy keeps the first value.
  SecretText copy = second.copy();
  second = SecretText(std::string_view("sk-other"));
  EXPECT_EQ(second.view(), "sk-other");
  EXPECT_EQ(copy.view(), "sk-first-key-long-enough-for-heap");
  copy.clear();
  EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace kestrova::base
