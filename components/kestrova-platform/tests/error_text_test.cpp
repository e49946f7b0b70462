// The user's words for failures of the system: a read-only or full disk, a loop of links, a code
// without a sentence of its own, and a code of another category.

#include "kestrova/platform/error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace kestrova::platform {
namespace {

TEST(ErrorText, SystemFailuresInChineseAndOtherCodesAsThemselves) {
  const std::pair<int, std::string> cases[] = {
      {EROFS, "所在文件系统为只读，无法写入"},
      {ENOSPC, "磁盘空间不足"},
      {EACCES, "拒绝访问"},
      {ELOOP, "路径中的符号链接层级过多，可能存在循环链接"},
      {EHWPOISON, "系统错误（错误码 " + std::to_string(EHWPOISON) + "）"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(error_text(std::error_code(code, std::system_category())), text) << code;
    EXPECT_EQ(error_text(std::error_code(code, std::generic_category())), text) << code;
  }
  const std::error_code other = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(error_text(other), other.message());
}

}  // namespace
}  // namespace kestrova::platform
