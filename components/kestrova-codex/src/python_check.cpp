/*
 * Runs the given Python with --version under a time limit and turns the outcome into success or a
 * message for the user. Without a configured path there is nothing to check, and the result is
 * success.
 */
#include "kestrova/codex/python_check.hpp"

#include "kestrova/codex/child_run.hpp"

namespace kestrova::codex::programming {

boost::asio::awaitable<std::expected<void, std::string>> python_version_check(
    std::optional<std::filesystem::path> python, Duration run_limit) {
  if (!python) co_return std::expected<void, std::string>();
  platform::SpawnOptions options{*python, {"--version"}, platform::Environment::inherit(), std::nullopt};
  auto run = co_await run_to_end(std::move(options), run_limit);
  if (!run && run.error().kind == ChildRunFailure::Kind::timed_out) {
    co_return std::unexpected(std::string("Python 版本检查超时"));
  }
  if (!run) co_return std::unexpected(std::string("无法启动研究 Python，请使用项目启动脚本"));
  // The trimmed output has to equal the required text exactly; this is no minimum version, so a
  // newer Python is refused as well.
  if (!run->status.success() || trimmed_text(run->standard_output) != managed_versions::kPython) {
    co_return std::unexpected("研究环境要求 " + std::string(managed_versions::kPython) + "，请重新运行启动脚本");
  }
  co_return std::expected<void, std::string>();
}

}  // namespace kestrova::codex::programming
