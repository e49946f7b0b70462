#pragma once

// The setup program's command line and its dispatcher. One run is one subcommand: the installer
// front end names it with its options and, with --result, the file that receives the outcome.
//
// The operations behind the subcommands come from one table, SetupOperations: the program fills
// it in setup_program.cpp, tests fill it with spies. An entry left empty answers
// kStepUnavailable and the subcommand's name.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/inspection.hpp"
#include "kestrova/install/result_values.hpp"
#include "kestrova/install/webview_runtime.hpp"

namespace kestrova::setup {

namespace fs = std::filesystem;
using core::TextResult;
using install::ResultValues;

inline constexpr std::string_view kStepUnavailable = "安装程序尚未提供此步骤：";
inline constexpr std::string_view kAcceptanceOnly = "仅允许清理明确的验收实例";

// The options of inspect and prepare.
using Inputs = install::Inputs;

struct Webview {};
struct Inspect {
  Inputs inputs;
};
struct Prepare {
  Inputs inputs;
};
struct Commit {
  fs::path job;
};
struct Cancel {
  fs::path job;
};
struct Recover {
  fs::path application;
  std::string instance;
};
struct UninstallInspect {
  fs::path program;
  std::string instance;
};
struct Uninstall {
  fs::path program;
  std::string instance;
  bool all_data = false;
};
struct Shortcut {
  fs::path program;
  std::string instance;
  bool desktop = false;
};
struct FixtureCredentials {
  std::string instance;
};

using Command = std::variant<Webview, Inspect, Prepare, Commit, Cancel, Recover, UninstallInspect, Uninstall,
                             Shortcut, FixtureCredentials>;

// The name of a subcommand on the command line.
std::string_view command_name(const Command& command);

struct Args {
  std::optional<fs::path> result;
  Command command;
};

// What an uninstall would work on: the data root of the install record, the registered market
// folders in their order, and whether the removal takes all data.
struct UninstallTarget {
  fs::path application;
  std::vector<fs::path> markets;
  bool all_data = false;
};

// The operations of the subcommands. Each returns what the dispatcher reports, or the failure text
// that becomes the result's "error" unchanged. inspect and prepare insert the inspection's keys
// themselves, also when they fail part-way.
struct SetupOperations {
  std::function<install::WebviewRuntime()> webview;
  std::function<TextResult<>(const Inputs&, ResultValues&)> inspect;
  // The inspection, then the job: its folder.
  std::function<TextResult<fs::path>(const Inputs&, ResultValues&)> prepare;
  // The program folder of the install record the commit wrote.
  std::function<TextResult<fs::path>(const fs::path& job)> commit;
  std::function<TextResult<>(const fs::path& job)> cancel;
  std::function<TextResult<>(const fs::path& application, const std::string& instance)> recover;
  std::function<TextResult<UninstallTarget>(const fs::path& program, const std::string& instance)> uninstall_inspect;
  // The folders it left in place.
  std::function<TextResult<std::vector<fs::path>>(const fs::path& program, const std::string& instance, bool all_data)>
      uninstall;
  std::function<TextResult<>(const fs::path& program, const std::string& instance, bool desktop)> shortcut;
  std::function<TextResult<>(const std::string& instance)> fixture_credentials;
};

// The exit codes.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;         // the command line was refused, or --result is missing
inline constexpr int kExitNoResult = 3;      // the subcommand ran, but its result file could not be written
inline constexpr int kExitInternal = 101;    // an unexpected failure escaped the subcommand

// Parses the arguments after the program name (`program` is argv[0], shown in usage texts). Help
// (-h, --help on any level, the subcommand "help") goes to `out` and answers kExitSuccess; a usage
// error goes to `error` with the parser's message and answers kExitUsage, and so does no argument
// at all, with the help.
std::variant<Args, int> parse_setup_args(std::string_view program, const std::vector<std::string>& arguments,
                                         std::ostream& out, std::ostream& error);

// Runs the subcommand and adds its own keys to `values`.
TextResult<> run_setup_command(const Command& command, const SetupOperations& operations, ResultValues& values);

}  // namespace kestrova::setup
