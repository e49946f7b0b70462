#include "setup_command.hpp"

#include <algorithm>
#include <ostream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "kestrova/base/text.hpp"
#include "kestrova/install/installation.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/core/storage/data_directories.hpp"

namespace kestrova::setup {

namespace {

constexpr std::string_view kParserName = "kestrova-install";
constexpr std::string_view kFlags[] = {"--all-data", "--desktop"};

// The option values of every subcommand, as the parser fills them.
struct Parsed {
  std::string result;
  std::string package, program, application, market, job, instance;
  bool all_data = false;
  bool desktop = false;
};

CLI::Option* command_once(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

void command_path(CLI::App& app, std::string_view name, std::string_view value_name, std::string& into) {
  command_once(app.add_option("--" + std::string(name), into)->required()->type_name(std::string(value_name)));
}

void command_instance(CLI::App& app, std::string& into) {
  const CLI::Validator unicode(
      [](std::string& value) { return base::is_valid_utf8(value) ? std::string() : "INSTANCE is not valid Unicode"; },
      "UTF-8");
  command_once(app.add_option("--instance", into)->required()->type_name("INSTANCE")->check(unicode));
}

void command_flag(CLI::App& app, std::string_view name, bool& into) {
  command_once(app.add_flag("--" + std::string(name), into));
}

void command_inputs(CLI::App& app, Parsed& parsed) {
  command_path(app, "package", "PACKAGE", parsed.package);
  command_path(app, "program", "PROGRAM", parsed.program);
  command_path(app, "application", "APPLICATION", parsed.application);
  command_path(app, "market", "MARKET", parsed.market);
}

// The subcommands in their order, each with its options.
void command_subcommands(CLI::App& app, Parsed& parsed) {
  app.add_subcommand("webview");
  command_inputs(*app.add_subcommand("inspect"), parsed);
  command_inputs(*app.add_subcommand("prepare"), parsed);
  command_path(*app.add_subcommand("commit"), "job", "JOB", parsed.job);
  command_path(*app.add_subcommand("cancel"), "job", "JOB", parsed.job);
  auto* recover = app.add_subcommand("recover");
  command_path(*recover, "application", "APPLICATION", parsed.application);
  command_instance(*recover, parsed.instance);
  auto* uninstall_inspect = app.add_subcommand("uninstall-inspect");
  command_path(*uninstall_inspect, "program", "PROGRAM", parsed.program);
  command_instance(*uninstall_inspect, parsed.instance);
  auto* uninstall = app.add_subcommand("uninstall");
  command_path(*uninstall, "program", "PROGRAM", parsed.program);
  command_instance(*uninstall, parsed.instance);
  command_flag(*uninstall, "all-data", parsed.all_data);
  auto* shortcut = app.add_subcommand("shortcut");
  command_path(*shortcut, "program", "PROGRAM", parsed.program);
  command_instance(*shortcut, parsed.instance);
  command_flag(*shortcut, "desktop", parsed.desktop);
  command_instance(*app.add_subcommand("fixture-credentials"), parsed.instance);
  app.add_subcommand("help", "Print this help message and exit");
}

std::string settled(const std::string& given) {
  return given.empty() ? given : core::storage_paths::chosen_folder(fs::path(given)).string();
}

// The subcommand value of the parsed name; the parser has checked what the name needs.
std::optional<Command> command_of(std::string_view name, Parsed p) {
  // The folders at their real paths, so that the install record names the folders a link above
  // them leads to.
  for (std::string* folder : {&p.program, &p.application, &p.market, &p.job}) *folder = settled(*folder);
  // The package's folder likewise; the manifest itself must still be no link.
  if (!p.package.empty() && !fs::path(p.package).filename().empty()) {
    p.package = (fs::path(settled(fs::path(p.package).parent_path().string())) / fs::path(p.package).filename()).string();
  }
  const Inputs inputs{p.package, p.program, p.application, p.market};
  if (name == "webview") return Webview{};
  if (name == "inspect") return Inspect{inputs};
  if (name == "prepare") return Prepare{inputs};
  if (name == "commit") return Commit{p.job};
  if (name == "cancel") return Cancel{p.job};
  if (name == "recover") return Recover{p.application, p.instance};
  if (name == "uninstall-inspect") return UninstallInspect{p.program, p.instance};
  if (name == "uninstall") return Uninstall{p.program, p.instance, p.all_data};
  if (name == "shortcut") return Shortcut{p.program, p.instance, p.desktop};
  if (name == "fixture-credentials") return FixtureCredentials{p.instance};
  return std::nullopt;
}

std::string command_unavailable(const Command& command) {
  return std::string(kStepUnavailable) + std::string(command_name(command));
}

// Calls `entry` when the table has it, else answers that the step is not provided.
template <class F, class... A>
auto command_call(const Command& command, const F& entry, A&&... arguments) -> decltype(entry(arguments...)) {
  if (!entry) return std::unexpected(command_unavailable(command));
  return entry(std::forward<A>(arguments)...);
}

bool command_entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

}  // namespace

std::string_view command_name(const Command& command) {
  constexpr std::string_view names[] = {"webview",   "inspect",          "prepare",   "commit",   "cancel",
                                        "recover",   "uninstall-inspect", "uninstall", "shortcut", "fixture-credentials"};
  static_assert(std::size(names) == std::variant_size_v<Command>);
  return names[command.index()];
}

std::variant<Args, int> parse_setup_args(std::string_view program, const std::vector<std::string>& arguments,
                                         std::ostream& out, std::ostream& error) {
  const std::string name = fs::path(program).filename().string();
  CLI::App app("", name.empty() ? std::string(kParserName) : name);
  app.require_subcommand(1);
  app.fallthrough();  // --result is accepted among the subcommand's options too
  Parsed parsed;
  command_once(app.add_option("--result", parsed.result)->type_name("RESULT"));
  command_subcommands(app, parsed);
  if (arguments.empty()) {
    error << app.help();
    return kExitUsage;
  }
  // The parser lets a flag take a value ("--all-data=1"); a flag here takes none.
  for (const std::string& argument : arguments) {
    for (std::string_view flag : kFlags) {
      if (argument.starts_with(std::string(flag) + "=")) {
        error << flag << ": a flag takes no value\n" << "Run with --help for more information.\n";
        return kExitUsage;
      }
    }
  }
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& failure) {
    // Prints the help (of the subcommand it was asked of) to `out`, a usage error to `error`.
    return app.exit(failure, out, error) == 0 ? kExitSuccess : kExitUsage;
  }
  const auto selected = app.get_subcommands();
  if (selected.empty()) {
    error << "a subcommand is required but one was not provided\n";
    return kExitUsage;
  }
  const std::string& chosen = selected.front()->get_name();
  if (chosen == "help") {
    out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    return kExitSuccess;
  }
  auto command = command_of(chosen, parsed);
  if (!command) {
    error << "the subcommand '" << chosen << "' wasn't recognized\n";
    return kExitUsage;
  }
  Args args{std::nullopt, std::move(*command)};
  if (app.get_option("--result")->count() > 0) args.result = fs::path(parsed.result);
  return args;
}

TextResult<> run_setup_command(const Command& command, const SetupOperations& operations, ResultValues& values) {
  return std::visit(
      [&](const auto& c) -> TextResult<> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Webview>) {
          if (!operations.webview) return std::unexpected(command_unavailable(command));
          const install::WebviewRuntime runtime = operations.webview();
          install::put_flag(values, "ready", runtime.ready);
          values.insert_or_assign("version", runtime.ready ? runtime.version : std::string());
          return {};
        } else if constexpr (std::is_same_v<C, Inspect>) {
          return command_call(command, operations.inspect, c.inputs, values);
        } else if constexpr (std::is_same_v<C, Prepare>) {
          auto job = command_call(command, operations.prepare, c.inputs, values);
          if (!job) return std::unexpected(std::move(job.error()));
          install::put_path(values, "job", *job);
          install::put_path(values, "stage", *job / "stage");
          return {};
        } else if constexpr (std::is_same_v<C, Commit>) {
          auto program = command_call(command, operations.commit, c.job);
          if (!program) return std::unexpected(std::move(program.error()));
          install::put_path(values, "program", *program);
          return {};
        } else if constexpr (std::is_same_v<C, Cancel>) {
          return command_call(command, operations.cancel, c.job);
        } else if constexpr (std::is_same_v<C, Recover>) {
          return command_call(command, operations.recover, c.application, c.instance);
        } else if constexpr (std::is_same_v<C, UninstallInspect>) {
          // In place before anything can fail.
          install::put_flag(values, "resuming", command_entry_exists(c.program / install::kUninstallMarkerFile));
          auto target = command_call(command, operations.uninstall_inspect, c.program, c.instance);
          if (!target) return std::unexpected(std::move(target.error()));
          install::put_path(values, "application", target->application);
          install::put_path_list(values, "markets", target->markets);
          install::put_flag(values, "all_data", target->all_data);
          return {};
        } else if constexpr (std::is_same_v<C, Uninstall>) {
          auto retained = command_call(command, operations.uninstall, c.program, c.instance, c.all_data);
          if (!retained) return std::unexpected(std::move(retained.error()));
          install::put_path_list(values, "retained", *retained);
          return {};
        } else if constexpr (std::is_same_v<C, Shortcut>) {
          return command_call(command, operations.shortcut, c.program, c.instance, c.desktop);
        } else {
          static_assert(std::is_same_v<C, FixtureCredentials>);
          if (!c.instance.starts_with(install::kAcceptanceInstancePrefix)) {
            return std::unexpected(std::string(kAcceptanceOnly));
          }
          return command_call(command, operations.fixture_credentials, c.instance);
        }
      },
      command);
}

}  // namespace kestrova::setup
