/*
 * Runs a given git executable as a child process, shielded from the user's and the machine's git
 * configuration, and hands back what it printed. Every command passes through run, which prepares
 * a temporary folder for input, output and hooks, starts git inside a job, waits for it and reads
 * the captured files. The other runners are layers over it: run_capture keeps a failed exit as
 * data, while run_in turns it into an error and trims the text of a success.
 */
#include "kestrova/core/storage/project_git.hpp"

#include <cstdlib>
#include <thread>

#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/platform/files.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::project_git {

namespace fs = std::filesystem;

namespace {

using detail::fail;

bool git_is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The environment of every run: emptied, then the four forced variables, TMPDIR when the
// application has one (the temporary folder is the only variable git may take over), and the
// private index when there is one. No PATH, no HOME.
platform::Environment git_environment(const std::optional<fs::path>& index_file) {
  platform::Environment environment = platform::Environment::empty();
  environment.set("GIT_CONFIG_NOSYSTEM", "1");
  environment.set("GIT_CONFIG_GLOBAL", "/dev/null");
  // Makes git fail when a credential is missing instead of waiting for an answer at a terminal.
  environment.set("GIT_TERMINAL_PROMPT", "0");
  environment.set("GIT_ATTR_NOSYSTEM", "1");
  if (const char* temporary = std::getenv("TMPDIR"); temporary != nullptr) environment.set("TMPDIR", temporary);
  if (index_file) environment.set("GIT_INDEX_FILE", strip_verbatim_prefix(index_file->string()));
  return environment;
}

std::int32_t git_exit_code_of(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  // A child ended by a signal follows the shell's convention: signal 9 gives 137. With neither
  // code nor signal the result is 128, so it does not pass for success.
  return 128 + status.signal.value_or(0);
}

// Waits for the child until the deadline, polling; a child still running then is ended with its
// whole job.
TextResult<platform::ExitStatus> git_await_exit(JobProcess& started, std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    auto status = started.child.process.try_wait();
    if (!status) return fail(status.error());
    if (*status) return **status;
    // Checked after the poll, so a child that has already ended is reported even past the
    // deadline, and a limit of zero still gets one poll.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)started.job.terminate();
      (void)started.child.process.wait();
      return fail(kTimedOutMessage);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string git_subcommand(const std::vector<std::string>& args) { return args.empty() ? "unknown" : args.front(); }

}  // namespace

TextResult<fs::path> git_binary(const fs::path& configured) {
  std::error_code error;
  // Git is not looked up by name, so a bare "git" is refused. The error code overload makes an
  // unreadable path count as missing instead of throwing.
  if (!configured.is_absolute() || !fs::is_regular_file(configured, error)) return fail(kMissingGitMessage);
  return configured;
}

// These go before the subcommand, where -c overrides the repository's own config. Hooks are looked
// for in a folder that run creates empty, automatic gc and maintenance stay off so that they do
// not start work behind a command, and the empty credential.helper clears any configured list.
// With quotepath off, non-ASCII paths are printed as they are, not as octal escapes.
std::vector<std::string> forced_arguments(const fs::path& hooks, std::string_view committer_email) {
  return {
      "-c", "core.hooksPath=" + hooks.string(),
      "-c", "core.autocrlf=false",
      "-c", "core.longpaths=true",
      "-c", "gc.auto=0",
      "-c", "maintenance.auto=false",
      "-c", "credential.helper=",
      "-c", "protocol.allow=never",
      "-c", "protocol.file.allow=always",
      "-c", "protocol.https.allow=always",
      "-c", "user.name=Kestrova",
      "-c", "user.email=" + std::string(committer_email),
      "-c", "commit.gpgsign=false",
      "-c", "core.quotepath=false",
  };
}

// A non-zero exit is still a result here. The error side means the run could not be prepared or
// started, ran out of time, or printed too much or invalid UTF-8.
TextResult<GitOutput> run(const fs::path& git, const fs::path& working_directory, const std::vector<std::string>& args,
                          std::optional<std::string_view> input, const std::optional<fs::path>& index_file,
                          const GitSettings& settings) {
  // 1. Nothing starts in a folder reached through a link.
  if (auto checked = reject_reparse_points(working_directory); !checked) return std::unexpected(checked.error());

  // 2-4. The run's own folder with its input file and the empty hooks folder; removed on every
  // path once the job below has ended.
  std::error_code error;
  fs::path system_temporary = fs::temp_directory_path(error);
  if (error) return fail(error);
  // What runs of processes killed before this one left there goes first.
  detail::remove_abandoned_temporary_directories(system_temporary);
  auto folder = detail::TemporaryDirectory::create(system_temporary);
  if (!folder) return std::unexpected(folder.error());
  detail::TemporaryDirectory temporary(std::move(*folder));
  const fs::path input_path = temporary.path() / "input";
  const fs::path output_path = temporary.path() / "output";
  const fs::path errors_path = temporary.path() / "errors";
  const fs::path hooks = temporary.path() / "hooks";
  {
    // Written even without input, so that git reads an end of file at once. The block ends the
    // file object before git opens the path.
    auto file = platform::File::create_or_truncate(input_path);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(input.value_or(std::string_view())); !written) return fail(written.error());
  }
  // create_directory returns false without an error when the folder exists; that fails too, since
  // only a folder made here is known to be empty.
  if (!fs::create_directory(hooks, error) || error) return fail(error ? error : std::make_error_code(std::errc::file_exists));

  // 5. The command.
  platform::SpawnOptions options;
  options.program = git;
  options.args = forced_arguments(hooks, settings.committer_email);
  for (const std::string& arg : args) options.args.push_back(strip_verbatim_prefix(arg));
  options.environment = git_environment(index_file);
  options.working_directory = working_directory;
  options.stdin_file = input_path;
  // Files rather than pipes: the wait below reads nothing, so a child filling a pipe would block
  // until the time limit.
  options.stdout_file = output_path;
  options.stderr_file = errors_path;

  // 6-8. Started inside its job, awaited until the time limit.
  auto started = spawn_in_job(options);
  if (!started) return std::unexpected(std::string(kStartFailedPrefix) + started.error());
  auto status = git_await_exit(*started, settings.time_limit);
  if (!status) return std::unexpected(status.error());
  const std::int32_t exit_code = git_exit_code_of(*status);

  // 9-10. What git wrote, within the size limit.
  auto text = read_captured(output_path);
  if (!text) return std::unexpected(text.error());
  // Standard error is read only after a failure, so warnings from a successful command do not mix
  // with output that callers parse.
  if (exit_code != 0) {
    auto errors = read_captured(errors_path);
    if (!errors) return std::unexpected(errors.error());
    text->append(*errors);
  }
  // Each file passed the limit alone, but the two joined may not: two at three quarters of it come
  // to one and a half.
  if (text->size() > kMaxOutputBytes) return fail(kOutputTooLargeMessage);
  // 11. `started` goes first (ending whatever git left behind), then the folder.
  return GitOutput{exit_code, std::move(*text)};
}

TextResult<std::pair<bool, std::string>> run_capture(const fs::path& git, const fs::path& working_directory,
                                                     const std::vector<std::string>& args,
                                                     std::optional<std::string_view> input,
                                                     const std::optional<fs::path>& index_file,
                                                     const GitSettings& settings) {
  auto output = run(git, working_directory, args, input, index_file, settings);
  if (!output) return std::unexpected(output.error());
  return std::pair{output->exit_code == 0, std::move(output->text)};
}

TextResult<std::string> run_in(const ProjectRepository& repository, const fs::path& working_directory,
                               const std::vector<std::string>& args) {
  auto output = run(repository.git, working_directory, args, std::nullopt, std::nullopt, repository.settings);
  if (!output) return std::unexpected(output.error());
  if (output->exit_code == 0) return std::string(base::trim_white_space(output->text));
  if (base::trim_white_space(output->text).empty()) {
    return std::unexpected(std::string(kIncompletePrefix) + git_subcommand(args) + std::string(kIncompleteSuffix));
  }
  return std::unexpected(std::string(kFailedPrefix) + output->text);
}

TextResult<std::string> run_in_repository(const ProjectRepository& repository, const std::vector<std::string>& args) {
  return run_in(repository, repository.repository, args);
}

TextResult<std::string> validate_commit_id(std::string_view id) {
  // Forty digits is the length of a SHA-1 id. Only the form is checked, not that the object
  // exists, and letter case is kept, so comparing ids compares case too.
  if (id.size() != 40) return fail(kInvalidCommitIdMessage);
  for (char c : id) {
    if (!git_is_hex_digit(c)) return fail(kInvalidCommitIdMessage);
  }
  return std::string(id);
}

TextResult<std::string> rev_parse_verify(const ProjectRepository& repository, std::string_view revision) {
  // The ^{commit} suffix follows an annotated tag to its commit and makes git fail for a tree or
  // blob. The line end is already trimmed, as the length check needs.
  auto output = run_in_repository(repository, {"rev-parse", "--verify", std::string(revision) + "^{commit}"});
  if (!output) return std::unexpected(output.error());
  return validate_commit_id(*output);
}

TextResult<JobProcess> spawn_in_job(const platform::SpawnOptions& options) {
  platform::ProcessJob job;
  auto spawned = job.spawn(options);
  if (!spawned) return fail(spawned.error());
  return JobProcess{std::move(job), std::move(*spawned)};
}

std::string strip_verbatim_prefix(std::string_view text) {
  // Tested first because the shorter prefix matches these paths too: \\?\UNC\server\share becomes
  // \\server\share, where the next branch would give UNC\server\share.
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(text.substr(8));
  if (text.starts_with("\\\\?\\")) return std::string(text.substr(4));
  return std::string(text);
}

TextResult<std::string> read_captured(const fs::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  // Checked before reading, so that oversized output is not loaded into memory.
  if (*size > kMaxOutputBytes) return fail(kOutputTooLargeMessage);
  auto bytes = file->read_to_end();
  if (!bytes) return fail(bytes.error());
  if (!base::is_valid_utf8(*bytes)) return fail(kInvalidUtf8Message);
  return std::move(*bytes);
}

}  // namespace kestrova::core::project_git
