#pragma once

// The programs and shells that paths and terminals open with, found in the
// desktop data of this machine: the shells listed in the shells file, the
// editors by their desktop entries (the program is the first word of the
// entry's Exec line, found on PATH), the file manager by the application
// that handles folders.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::desktop::input::open_with {

// Where the search looks; from_process reads the process's environment.
struct ProgramSearch {
  std::function<std::optional<std::string>(std::string_view)> variable;
  std::filesystem::path shells_file = "/etc/shells";

  static ProgramSearch from_process();
};

struct DesktopProgram {
  std::string value;
  std::string label;
};

// The installed program of a choice (a shell or an open-with program), or
// none: for "default", an unknown choice, "cmd", "wsl", "visualstudio", and
// whenever no candidate exists as a file (links followed).
std::optional<std::filesystem::path> find_program(std::string_view choice, const ProgramSearch& search);

// The shell table (`shells`) or the open-with table, in table order;
// "default" always, every other entry only when its program is found.
std::vector<DesktopProgram> choices(bool shells, const ProgramSearch& search);
nlohmann::json to_json(const std::vector<DesktopProgram>& programs);

// The desktop entry `id` handling `mime_type` by the mimeapps.list files
// (config folders, then the data folders' applications), or none.
std::optional<std::string> default_application(std::string_view mime_type, const ProgramSearch& search);

// The first word of the Exec line of desktop entry `id`, found on PATH (or
// as an absolute executable file); none when the entry or program is missing.
std::optional<std::filesystem::path> desktop_entry_program(std::string_view id, const ProgramSearch& search);

}  // namespace kestrova::desktop::input::open_with
