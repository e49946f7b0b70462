#pragma once

// The private git runner: the only way the application runs git. Every command runs the
// application's own git executable as a child in a process job of its own, with an emptied
// environment, the forced settings below ahead of the caller's arguments, an empty hooks folder,
// files in place of pipes for its three standard streams (in a fresh temporary folder of the
// system's temporary folder, removed when the run ends), a time limit and a size limit on what
// it answers. No user or system git configuration, credential helper, hook or terminal prompt
// takes part. Every call blocks its thread for the whole run; runs share nothing, so they may run
// in parallel. Keeping two operations on one repository apart is the callers' task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/platform/process_job.hpp"

namespace kestrova::core {
struct ProjectRepository;
}

namespace kestrova::core::project_git {

inline constexpr std::string_view kMissingGitMessage = "缺少应用私有 Git，请修复安装";
inline constexpr std::string_view kInvalidCommitIdMessage = "工程提交身份无效";
inline constexpr std::string_view kStartFailedPrefix = "无法启动研究 Git：";
inline constexpr std::string_view kTimedOutMessage = "研究 Git 操作超时，原状态已保留";
inline constexpr std::string_view kOutputTooLargeMessage = "Git 返回数据过大";
inline constexpr std::string_view kIncompletePrefix = "研究 Git 操作未完成（";
inline constexpr std::string_view kIncompleteSuffix = "），未返回诊断信息";
inline constexpr std::string_view kFailedPrefix = "研究 Git 操作失败：";
// The reader's description of a captured stream that is not UTF-8.
inline constexpr std::string_view kInvalidUtf8Message = "stream did not contain valid UTF-8";

inline constexpr std::uint64_t kMaxOutputBytes = 4'194'304;  // per file and in sum, exactly allowed
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{90'000};
inline constexpr std::chrono::milliseconds kPollInterval{20};
// The committer address: a placeholder under the reserved ".invalid" domain, which never
// receives mail.
inline constexpr std::string_view kDefaultCommitterEmail = "research@kestrova.invalid";

// The settings of the runner.
struct GitSettings {
  std::chrono::milliseconds time_limit = kDefaultTimeLimit;
  std::string committer_email = std::string(kDefaultCommitterEmail);
};

// A run that git finished by itself. With exit code 0 the text is git's standard output; with any
// other code it is the standard output followed directly by the standard error. A child ended by
// a signal answers 128 + the signal.
struct GitOutput {
  std::int32_t exit_code = 0;
  std::string text;
};

// A child started inside a job of its own. The job ends every process the child starts when it
// goes; members are destroyed child first, so an unreaped child is killed and reaped before the
// job kills what is left.
struct JobProcess {
  platform::ProcessJob job;
  platform::SpawnedProcess child;
};

// The configured git path when it is absolute and names an existing regular file, else
// kMissingGitMessage.
TextResult<std::filesystem::path> git_binary(const std::filesystem::path& configured);

// The 26 forced arguments that precede every caller's arguments, in their order.
std::vector<std::string> forced_arguments(const std::filesystem::path& hooks, std::string_view committer_email);

// Runs git in `working_directory` (refused when it or an ancestor is a link, before anything
// starts) with `args` after the forced settings, `input` as its whole standard input (none: empty)
// and `index_file` as GIT_INDEX_FILE. A non-zero exit code is not an error here; failing to run
// git to its end is (start, time limit, output over 4 MiB, output that is not UTF-8).
TextResult<GitOutput> run(const std::filesystem::path& git, const std::filesystem::path& working_directory,
                          const std::vector<std::string>& args, std::optional<std::string_view> input = std::nullopt,
                          const std::optional<std::filesystem::path>& index_file = std::nullopt,
                          const GitSettings& settings = {});

// run: success is exit code 0; the text untrimmed.
TextResult<std::pair<bool, std::string>> run_capture(const std::filesystem::path& git,
                                                     const std::filesystem::path& working_directory,
                                                     const std::vector<std::string>& args,
                                                     std::optional<std::string_view> input = std::nullopt,
                                                     const std::optional<std::filesystem::path>& index_file = std::nullopt,
                                                     const GitSettings& settings = {});

// run with the handle's git and settings: on exit code 0 the output trimmed of white space; else
// "研究 Git 操作未完成（<subcommand>），未返回诊断信息" when git said nothing, or
// "研究 Git 操作失败：" and the whole text as captured.
TextResult<std::string> run_in(const ProjectRepository& repository, const std::filesystem::path& working_directory,
                               const std::vector<std::string>& args);

// run_in with the repository folder as the working directory.
TextResult<std::string> run_in_repository(const ProjectRepository& repository, const std::vector<std::string>& args);

// The text when it is exactly 40 characters of 0-9, a-f, A-F (never lower-cased), else
// kInvalidCommitIdMessage.
TextResult<std::string> validate_commit_id(std::string_view id);

// The commit `revision` names ("rev-parse --verify <revision>^{commit}"), checked as an id.
TextResult<std::string> rev_parse_verify(const ProjectRepository& repository, std::string_view revision);

// Starts `options` as the first process of a new job; the platform's description on failure.
TextResult<JobProcess> spawn_in_job(const platform::SpawnOptions& options);

// Drops a Windows verbatim prefix: "\\?\UNC\server" gives "\\server", "\\?\C:\x" gives "C:\x";
// any other text is answered as it is.
std::string strip_verbatim_prefix(std::string_view text);

// The whole file as UTF-8 text; over 4 MiB fails with kOutputTooLargeMessage before it is read.
TextResult<std::string> read_captured(const std::filesystem::path& path);

}  // namespace kestrova::core::project_git
