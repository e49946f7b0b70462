#pragma once

// The launcher other command modules open paths with: open_with::launch on
// the application's program search (the injected ProgramSearch state, else
// the host's variables, else the process's environment).
//
//   auto opened = input::launcher::launch(app, canonical_path, settings.open_with);
//   if (!opened) return the text opened.error();
//
// launch blocks for at most the file manager call's time-out; run it on a
// blocking worker (open_with::kOpenInterrupted answers a worker that fails).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "input/open_with.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::input::launcher {

open_with::ProgramSearch program_search(const window::AppHandle& app);

std::expected<void, std::string> launch(const window::AppHandle& app, const std::filesystem::path& path,
                                        std::string_view choice);

}  // namespace kestrova::desktop::input::launcher
