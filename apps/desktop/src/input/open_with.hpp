#pragma once

// The programs and shells that paths and terminals open with, found in the
// desktop data of this machine: the shells listed in the shells file, the
// editors by their desktop entries (the program is the first word of the
// entry's Exec line, found on PATH), the file manager by the application
// that handles folders.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"

namespace kestrova::desktop::input::open_with {

// A configured program (an editor, the file manager) that is no longer installed.
inline constexpr std::string_view kProgramUnavailable = "默认打开应用已不可用，请在常规设置中重新选择";
// "default" with nothing on this machine to open the path: no application for
// the file's type, and no file manager to show it in either.
inline constexpr std::string_view kNoApplicationForFile = "没有可以打开此文件的应用";
inline constexpr std::string_view kNoApplicationForFolder = "没有可以打开此文件夹的应用";
// A web link whose scheme no application on this machine handles (no browser).
inline constexpr std::string_view kNoApplicationForLink = "没有可以打开此链接的应用";
inline constexpr std::string_view kProgramNotStarted = "无法启动所选应用";
// Followed by the GIO error code and "）".
inline constexpr std::string_view kSystemCannotOpen = "系统无法打开此文件（Windows ";
// A launch whose worker task ends without an answer.
inline constexpr std::string_view kOpenInterrupted = "打开操作已中断";

// Where the search looks; from_process reads the process's environment and
// the user's entry in the password database.
struct ProgramSearch {
  std::function<std::optional<std::string>(std::string_view)> variable;
  std::filesystem::path shells_file = "/etc/shells";
  // The user's login shell as the password database names it, or none.
  std::function<std::optional<std::filesystem::path>()> login_shell;

  static ProgramSearch from_process();
};

// One choice of `desktop_programs`: written {"value", "label"} in that order.
struct DesktopProgram {
  std::string value;
  std::string label;

  bool operator==(const DesktopProgram&) const = default;
};

// The installed program of a choice (a shell or an open-with program), or
// none: for "default", an unknown choice, "cmd", "wsl", "visualstudio", and
// whenever no candidate exists as a file (links followed).
std::optional<std::filesystem::path> find_program(std::string_view choice, const ProgramSearch& search);

// The executable `name` in an absolute folder of the search's PATH, or none.
std::optional<std::filesystem::path> find_on_path(std::string_view name, const ProgramSearch& search);

// The user's login shell when the shells file lists it and it is executable,
// or none.
std::optional<std::filesystem::path> listed_login_shell(const ProgramSearch& search);

// The shell table (`shells`) or the open-with table, in table order;
// "default" always, every other entry only when its program is found.
std::vector<DesktopProgram> choices(bool shells, const ProgramSearch& search);
// The list as the command answers it: its written text inside a free value,
// so that each entry keeps its keys in order.
nlohmann::json to_json(const std::vector<DesktopProgram>& programs);

// The desktop entry `id` handling `mime_type` by the mimeapps.list files
// (config folders, then the data folders' applications), or none.
std::optional<std::string> default_application(std::string_view mime_type, const ProgramSearch& search);

// The first word of the Exec line of desktop entry `id`, found on PATH (or
// as an absolute executable file); none when the entry or program is missing.
std::optional<std::filesystem::path> desktop_entry_program(std::string_view id, const ProgramSearch& search);

// Opens `path` with the program of `choice`, without waiting for it.
// "default": the application that the mimeapps.list files name for the
// file's type, launched through its desktop entry; a folder, a file with no
// application, and anything that would run code when opened (an executable
// file, a script, a desktop entry, an AppImage) are revealed in the file
// manager instead, and without a file manager either the answer says that
// nothing opens it (the user chose no program that could have gone).
// "explorer": the file manager's ShowItems (a file) or
// ShowFolders (a folder) on the session bus named by
// DBUS_SESSION_BUS_ADDRESS, else the application for folders on the folder
// (a file's parent). Any other choice: its program with the path as its one
// argument. Blocks for at most the bus call's time-out: call it on a worker.
std::expected<void, std::string> launch(const std::filesystem::path& path, std::string_view choice,
                                        const ProgramSearch& search);

}  // namespace kestrova::desktop::input::open_with

template <>
struct kestrova::base::json::Describe<kestrova::desktop::input::open_with::DesktopProgram> {
  using T = kestrova::desktop::input::open_with::DesktopProgram;
  static constexpr std::string_view name = "DesktopProgram";
  static constexpr auto fields = std::tuple{
      field("value", &T::value),
      field("label", &T::label),
  };
};
