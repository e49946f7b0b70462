/*
 * Builds a DesktopHost either on the real process or on given values, as closures that are asked
 * again at each call. Both ways share one rule for the local data folder, and that rule goes
 * through the host's own variable lookup, so the folder follows whichever source the host was
 * built on. text_variable and program_folder work from the same closures and store no result.
 */
#include "shell/host.hpp"

#include <cstdlib>
#include <system_error>

#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::desktop::shell {

namespace fs = std::filesystem;

namespace {

std::function<std::expected<fs::path, std::string>()> host_local_data(
    std::function<std::optional<std::string>(std::string_view)> variable) {
  return [variable = std::move(variable)]() -> std::expected<fs::path, std::string> {
    // Only an absolute path counts; an empty or relative value falls through to HOME. With
    // XDG_DATA_HOME=data and HOME=/home/a the result is /home/a/.local/share.
    if (auto data = variable("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/') return fs::path(*data);
    if (auto home = variable("HOME"); home && !home->empty() && home->front() == '/') {
      return fs::path(*home) / ".local" / "share";
    }
    return std::unexpected(std::string(kLocalDataUnavailable));
  };
}

}  // namespace

DesktopHost DesktopHost::from_process(std::vector<std::string> arguments) {
  DesktopHost host;
  host.variable = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  host.executable = []() -> std::expected<fs::path, std::string> {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(core::describe_error(error));
    return path;
  };
  // The closure gets its own copy of the lookup, so it does not refer back to this host and stays
  // valid when the host is copied or moved.
  host.local_data = host_local_data(host.variable);
  host.arguments = std::move(arguments);
  host.environment = platform::Environment::inherit();
  return host;
}

DesktopHost DesktopHost::with(std::map<std::string, std::string> variables, fs::path executable,
                              std::vector<std::string> arguments) {
  DesktopHost host;
  // Must come before the map is moved into the lookup below, which leaves nothing reliable to copy
  // from.
  for (const auto& [name, value] : variables) host.environment.set(name, value);
  host.variable = [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  host.executable = [executable = std::move(executable)]() -> std::expected<fs::path, std::string> { return executable; };
  host.local_data = host_local_data(host.variable);
  host.arguments = std::move(arguments);
  return host;
}

std::optional<std::string> DesktopHost::text_variable(std::string_view name) const {
  // Calling an empty std::function throws, so a host without a lookup is treated as one where no
  // variable is set.
  auto value = variable ? variable(name) : std::nullopt;
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<fs::path, std::string> DesktopHost::program_folder() const {
  auto program = executable();
  if (!program) return std::unexpected(program.error());
  return program->parent_path();
}

}  // namespace kestrova::desktop::shell
