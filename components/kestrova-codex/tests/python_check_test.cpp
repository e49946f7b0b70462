// The managed Python's version check, against small stand-in programs.

#include <gtest/gtest.h>

#include "engine_setup_fixture.hpp"
#include "kestrova/codex/python_check.hpp"

namespace kestrova::codex {
namespace {

// Feeds the version check shell scripts in place of an interpreter and compares the exact message
// that comes back. Each test goes through check(), which runs the operation to its end, so the
// result is final when the assertions read it.
class PythonCheck : public testing::EngineSetupTest {
 protected:
  std::expected<void, std::string> check(std::optional<std::filesystem::path> python,
                                         Duration limit = std::chrono::seconds(10)) {
    return run(programming::python_version_check(std::move(python), limit));
  }
};

TEST_F(PythonCheck, OutcomesByOutput) {
  const std::string version(managed_versions::kPython);
  const std::string requirement = "研究环境要求 " + version + "，请重新运行启动脚本";
  struct Case {
    std::string script;
    std::string error;  // empty: success
  };
  // The doubled backslashes reach the script as \r\n, and the shell's printf turns them into real
  // line-end bytes. A trailing CRLF is accepted, an added 0 or rc1 shows that a matching prefix is
  // not enough, and the last two cases show that the version counts only on stdout and only with
  // exit status 0.
  for (const Case& c : std::vector<Case>{
           {"printf '" + version + "\\r\\n'", ""},
           {"printf '" + version + "0\\n'", requirement},  // another patch level
           {"printf '" + version + "rc1\\n'", requirement},
           {"printf '" + version + "\\n' >&2", requirement},
           {"printf '" + version + "\\n'; exit 1", requirement},
       }) {
    SCOPED_TRACE(c.script);
    auto result = check(testing::write_script(temp_.path() / "python", c.script));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(PythonCheck, NoManagedPythonSucceedsWithoutRunningAnything) { EXPECT_TRUE(check(std::nullopt)); }

TEST_F(PythonCheck, AMissingProgramCannotStart) {
  auto result = check(temp_.path() / "missing-python");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法启动研究 Python，请使用项目启动脚本");
}

TEST_F(PythonCheck, AHangingProgramTimesOutAndIsKilledWithWhatItStarted) {
  const auto pid_file = temp_.path() / "sleeper.pid";
  // The sleeper runs in the background, so killing the script alone would miss it.
  const auto python =
      testing::write_script(temp_.path() / "python", "sleep 60 & echo $! > '" + pid_file.string() + "'; wait");
  auto result = check(python, std::chrono::milliseconds(500));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Python 版本检查超时");
  const pid_t sleeper = std::stoi(testing::read_file(pid_file));
  // The limit lies far below the sleeper's own 60 seconds, so a sleeper that merely ran out could
  // not pass.
  EXPECT_TRUE(testing::ends_within(sleeper, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kestrova::codex
