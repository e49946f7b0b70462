/*
 * Chooses the program search and opens paths with it. An injected ProgramSearch is used as it
 * stands; otherwise the search starts from the process, and the host's variable function replaces
 * the process's when one is set.
 */
#include "input/launcher.hpp"

#include "shell/host.hpp"

namespace kestrova::desktop::input::launcher {

open_with::ProgramSearch program_search(const window::AppHandle& app) {
  if (auto injected = app.state<open_with::ProgramSearch>()) return *injected;
  auto search = open_with::ProgramSearch::from_process();
  if (auto host = app.state<shell::DesktopHost>(); host && host->variable) search.variable = host->variable;
  return search;
}

std::expected<void, std::string> launch(const window::AppHandle& app, const std::filesystem::path& path,
                                        std::string_view choice) {
  return open_with::launch(path, choice, program_search(app));
}

}  // namespace kestrova::desktop::input::launcher
