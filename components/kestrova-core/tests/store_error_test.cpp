/*
 * Checks the store's error value and the text validation that reports through it. The first test
 * builds an error of each listed kind and compares the kind and the text shown to the user; the
 * second covers trimming and refusal.
 */
#include <kestrova/core/store_error.hpp>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(StoreErrorTest, DisplayTextsFollowTheirKind) {
  struct Case {
    StoreError error;
    StoreError::Kind kind;
    std::string display;
  };
  // A message is shown as it is, while the other kinds put their own words before the cause. The
  // SQLite code stays out of the text and is read through sqlite_code().
  const Case cases[] = {
      {StoreError::message("执行记录不存在"), StoreError::Kind::Message, "执行记录不存在"},
      {StoreError::sqlite(19, "UNIQUE constraint failed: t.id"), StoreError::Kind::Sqlite,
       "研究记录读写失败：UNIQUE constraint failed: t.id"},
      {StoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       StoreError::Kind::Io, "本地目录无法访问：No such file or directory"},
      {StoreError::json("expected value at line 1 column 1"), StoreError::Kind::Json,
       "研究记录格式无效：expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
  }
  EXPECT_EQ(StoreError::sqlite(19, "x").sqlite_code(), 19);
}

TEST(StoreErrorTest, ValidateTextTrimsOrRefusesWithTheOneMessage) {
  const std::string text = " \t研究\n";
  // The limit counts characters after trimming: "研究" takes six bytes in UTF-8 and fits a limit of
  // 2, while "研究所" does not. The explicit length 3 below keeps the NUL inside the view.
  auto trimmed = validate_text(text, 2);
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(*trimmed, "研究");
  EXPECT_EQ(trimmed->data(), text.data() + 2);  // a view into the argument, not a copy

  const std::pair<std::string_view, std::size_t> refused_cases[] = {
      {"   ", 5}, {std::string_view("a\0b", 3), 5}, {"研究所", 2}};
  for (const auto& [refused, max] : refused_cases) {
    auto error = validate_text(refused, max);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), StoreError::message("内容为空、过长或包含无效字符"));
  }
}

}  // namespace
}  // namespace kestrova::core
