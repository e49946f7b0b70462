/*
 * Turns a stored choice such as "vscode" into a program on this machine, lists the choices that
 * can be offered, and opens a path with one of them. The lookups take the environment, login shell
 * and shells file from a ProgramSearch, so a caller can replace what from_process fills in.
 * Programs are found through desktop entries in the XDG folders or through the shells file, and
 * the first hit wins, so folder order is precedence. Opening by default goes from content type to
 * application to desktop entry, and falls back to showing the path in the file manager when a step
 * yields nothing or the file could run.
 */
#include "input/open_with.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "kestrova/platform/desktop_open.hpp"
#include "kestrova/platform/whole_files.hpp"

namespace kestrova::desktop::input::open_with {

namespace fs = std::filesystem;

namespace {

// Stored value and display label, in the order choices() lists them. The values are the strings
// find_program and launch compare against, so a rename has to be made there too; a value that
// find_program has no branch for, such as "visualstudio", is not offered.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kOpenWithTable{{
    {"default", "系统默认应用"},
    {"explorer", "文件资源管理器"},
    {"vscode", "Visual Studio Code"},
    {"cursor", "Cursor"},
    {"visualstudio", "Visual Studio"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kShellTable{{
    {"powershell", "PowerShell"},
    {"cmd", "Command Prompt"},
    {"git_bash", "Git Bash"},
    {"wsl", "WSL"},
}};

// Empty pieces are dropped, so callers may call front() on a piece without a check.
std::vector<std::string> open_with_split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    // With no separator left, end is clipped to the size and start then moves past it, which ends
    // the loop. "/a::/b" gives "/a" (end 2), nothing (end 3), then "/b" (end 6), and start 7
    // stops.
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Unset and empty count as the same, so a returned value has at least one character. A
// ProgramSearch without a variable function behaves like an empty environment.
std::optional<std::string> open_with_variable(const ProgramSearch& search, std::string_view name) {
  auto value = search.variable ? search.variable(name) : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool open_with_is_file(const fs::path& path) {
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The file test comes first because X_OK also succeeds on a folder that may be searched.
bool open_with_is_executable(const fs::path& path) { return open_with_is_file(path) && ::access(path.c_str(), X_OK) == 0; }

// $XDG_<kind>_HOME (else ~/<home_default>), then $XDG_<kind>_DIRS (else `dirs_default`).
std::vector<fs::path> open_with_folders(const ProgramSearch& search, std::string_view kind, std::string_view home_default,
                                        std::string_view dirs_default) {
  std::vector<fs::path> folders;
  // A relative XDG value is ignored in favour of the folder under HOME. The user's folder goes in
  // first so that its files win over the system's: with HOME=/home/me and no XDG variables, "DATA"
  // gives /home/me/.local/share, /usr/local/share, /usr/share.
  if (auto home = open_with_variable(search, "XDG_" + std::string(kind) + "_HOME"); home && home->front() == '/') {
    folders.emplace_back(*home);
  } else if (auto user = open_with_variable(search, "HOME")) {
    folders.push_back(fs::path(*user) / home_default);
  }
  const std::string dirs = open_with_variable(search, "XDG_" + std::string(kind) + "_DIRS").value_or(std::string(dirs_default));
  for (const auto& dir : open_with_split(dirs, ':')) {
    if (dir.front() == '/') folders.emplace_back(dir);
  }
  return folders;
}

std::vector<fs::path> open_with_application_folders(const ProgramSearch& search) {
  std::vector<fs::path> folders;
  for (auto& folder : open_with_folders(search, "DATA", ".local/share", "/usr/local/share:/usr/share")) {
    folders.push_back(folder / "applications");
  }
  return folders;
}

// The value of `key` in group `group` of a desktop-style key file.
std::optional<std::string> open_with_key(const fs::path& file, std::string_view group, std::string_view key) {
  // An unreadable file gives the same answer as an absent key, so callers simply try the next
  // file.
  auto text = platform::read_file(file);
  if (!text) return std::nullopt;
  std::istringstream in(std::move(*text));
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // The header must match exactly; any other group switches matching off until the wanted one
      // appears again.
      inside = line == "[" + std::string(group) + "]";
      continue;
    }
    if (!inside || line.starts_with('#')) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // The whole name before "=" is compared, so "TryExec" does not answer for "Exec". "Exec = code
    // %F" yields "code %F"; the first match wins, and an empty value is returned as an empty
    // string, not as nullopt.
    std::string name = line.substr(0, equals);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name != key) continue;
    std::string value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  return std::nullopt;
}

std::optional<fs::path> open_with_desktop_file(std::string_view id, const ProgramSearch& search) {
  // The id must be a bare file name, since it is appended to each applications folder and a slash
  // would lead elsewhere.
  if (id.empty() || id.find('/') != std::string_view::npos || !id.ends_with(".desktop")) return std::nullopt;
  for (const auto& folder : open_with_application_folders(search)) {
    if (open_with_is_file(folder / id)) return folder / id;
  }
  return std::nullopt;
}

// An absolute path is tested as it stands, and a bare name is looked up along PATH in order. A
// relative path with a slash is refused, as its meaning would depend on the working directory;
// relative PATH entries are skipped for the same reason.
std::optional<fs::path> open_with_on_path(const std::string& word, const ProgramSearch& search) {
  if (word.empty()) return std::nullopt;
  if (word.front() == '/') {
    if (open_with_is_executable(word)) return fs::path(word).lexically_normal();
    return std::nullopt;
  }
  if (word.find('/') != std::string::npos) return std::nullopt;
  for (const auto& dir : open_with_split(open_with_variable(search, "PATH").value_or(""), ':')) {
    if (dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / word;
    if (open_with_is_executable(candidate)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

// The first executable shell of the shells file that `wanted` accepts.
template <class Wanted>
std::optional<fs::path> open_with_listed_shell(const ProgramSearch& search, Wanted wanted) {
  // A shells file that cannot be read counts as empty, so no shell is found.
  std::istringstream in(platform::read_file(search.shells_file).value_or(std::string()));
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Requiring a leading "/" also skips the file's "#" comment lines.
    if (line.empty() || line.front() != '/') continue;
    const fs::path path = fs::path(line).lexically_normal();
    // The cheap test on the path runs before the one that touches the disk.
    if (wanted(path) && open_with_is_executable(path)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> open_with_shell(std::string_view name, const ProgramSearch& search) {
  return open_with_listed_shell(search, [name](const fs::path& path) { return path.filename() == name; });
}

// True when any of the owner, group or other execute bits is set, whether or not this user may run
// the file. That is wider than open_with_is_executable, which asks about the current user; launch
// uses it to decide what to show rather than open.
bool open_with_has_exec_bit(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// The file manager: ShowItems for a file, ShowFolders for a folder; without
// one on the bus, the application for folders on the folder.
std::expected<void, std::string> open_with_reveal(const fs::path& path, const ProgramSearch& search) {
  std::error_code error;
  const bool folder = fs::is_directory(path, error);
  const std::string bus = open_with_variable(search, "DBUS_SESSION_BUS_ADDRESS").value_or("");
  auto shown = platform::desktop_open::file_manager_show(bus, folder ? "ShowFolders" : "ShowItems", {path});
  // Only a "shown" reply ends here; an error or any other reply goes on to the folder application.
  if (shown && *shown == platform::desktop_open::FileManagerReply::shown) return {};
  auto program = find_program("explorer", search);
  if (!program) return std::unexpected(std::string(kProgramUnavailable));
  // That application is given a folder, so for /a/b.txt it opens /a.
  const fs::path target = folder ? path : path.parent_path();
  if (!platform::desktop_open::spawn_detached(*program, {target.string()})) {
    return std::unexpected(std::string(kProgramNotStarted));
  }
  return {};
}

// "default" falling back to the file manager: a missing one is no program
// the user chose, so the answer says that nothing on this machine opens it.
std::expected<void, std::string> open_with_default_reveal(const fs::path& path, const ProgramSearch& search) {
  auto shown = open_with_reveal(path, search);
  // Only kProgramUnavailable is reworded; success and a program that failed to start pass through
  // unchanged.
  if (shown || shown.error() != kProgramUnavailable) return shown;
  std::error_code error;
  return std::unexpected(std::string(fs::is_directory(path, error) ? kNoApplicationForFolder : kNoApplicationForFile));
}

}  // namespace

ProgramSearch ProgramSearch::from_process() {
  ProgramSearch search;
  search.variable = [](std::string_view name) -> std::optional<std::string> {
    // The copy supplies the terminating null that getenv needs and a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  search.login_shell = []() -> std::optional<fs::path> {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_shell == nullptr || *entry->pw_shell == '\0') return std::nullopt;
    // getpwuid returns storage that a later call may overwrite, so the shell is copied into a path
    // here.
    return fs::path(entry->pw_shell);
  };
  return search;
}

std::optional<fs::path> find_on_path(std::string_view name, const ProgramSearch& search) {
  return open_with_on_path(std::string(name), search);
}

// The login shell counts only if the shells file lists it and it is executable. Both sides are
// normalised as text and links are not resolved, so /usr/bin/../bin/zsh matches /usr/bin/zsh, but
// /bin/zsh does not.
std::optional<fs::path> listed_login_shell(const ProgramSearch& search) {
  if (!search.login_shell) return std::nullopt;
  auto shell = search.login_shell();
  if (!shell || shell->empty()) return std::nullopt;
  const fs::path wanted = shell->lexically_normal();
  return open_with_listed_shell(search, [&wanted](const fs::path& path) { return path == wanted; });
}

std::optional<std::string> default_application(std::string_view mime_type, const ProgramSearch& search) {
  std::vector<fs::path> lists;
  // Configuration lists go before those in the applications folders, so a user's own choice is met
  // first.
  for (const auto& folder : open_with_folders(search, "CONFIG", ".config", "/etc/xdg")) lists.push_back(folder / "mimeapps.list");
  for (const auto& folder : open_with_application_folders(search)) lists.push_back(folder / "mimeapps.list");
  for (const auto& list : lists) {
    auto value = open_with_key(list, "Default Applications", mime_type);
    if (!value) continue;
    for (const auto& id : open_with_split(*value, ';')) {
      // Ids that are not installed are passed over: "gone.desktop;edit.desktop;" gives
      // "edit.desktop" if only that entry exists, and if neither does the next list is tried.
      if (open_with_desktop_file(id, search)) return id;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> desktop_entry_program(std::string_view id, const ProgramSearch& search) {
  auto file = open_with_desktop_file(id, search);
  if (!file) return std::nullopt;
  auto exec = open_with_key(*file, "Desktop Entry", "Exec");
  if (!exec) return std::nullopt;
  // Only the program is kept; arguments and field codes are dropped, because launch passes the
  // path itself. "code --new-window %F" becomes "code", which is then searched on PATH.
  std::string word = exec->substr(0, exec->find(' '));
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
  return open_with_on_path(word, search);
}

// "default" has no branch here because it depends on the path being opened; launch and choices
// handle it themselves.
std::optional<fs::path> find_program(std::string_view choice, const ProgramSearch& search) {
  if (choice == "powershell") return open_with_shell("pwsh", search);
  if (choice == "git_bash") return open_with_shell("bash", search);
  if (choice == "explorer") {
    auto id = default_application("inode/directory", search);
    return id ? desktop_entry_program(*id, search) : std::nullopt;
  }
  if (choice == "vscode") {
    for (std::string_view id : {"code.desktop", "code-oss.desktop"}) {
      if (auto program = desktop_entry_program(id, search)) return program;
    }
    return std::nullopt;
  }
  if (choice == "cursor") return desktop_entry_program("cursor.desktop", search);
  return std::nullopt;
}

std::vector<DesktopProgram> choices(bool shells, const ProgramSearch& search) {
  std::vector<DesktopProgram> list;
  const auto add = [&](const auto& table) {
    for (const auto& [value, label] : table) {
      // "powershell" without pwsh opens the login shell, which every account
      // has, so the new user's default is always a valid choice.
      if (value == "default" || (shells && value == "powershell") || find_program(value, search)) {
        list.push_back({std::string(value), std::string(label)});
      }
    }
  };
  if (shells) {
    add(kShellTable);
  } else {
    add(kOpenWithTable);
  }
  return list;
}

std::expected<void, std::string> launch(const fs::path& path, std::string_view choice, const ProgramSearch& search) {
  // Handled ahead of find_program so that a file manager on the bus is asked first, even where no
  // folder application is registered.
  if (choice == "explorer") return open_with_reveal(path, search);
  if (choice == "default") {
    std::error_code error;
    // Folders and files with an execute bit are shown before the content type is even asked for.
    if (fs::is_directory(path, error) || open_with_has_exec_bit(path)) return open_with_default_reveal(path, search);
    const std::string type = platform::desktop_open::content_type(path);
    // Opening would run it: shown, never started.
    if (platform::desktop_open::runs_code(type)) return open_with_default_reveal(path, search);
    auto id = default_application(type, search);
    auto entry = id ? open_with_desktop_file(*id, search) : std::nullopt;
    if (!entry) return open_with_default_reveal(path, search);
    auto launched = platform::desktop_open::launch_entry(*entry, path);
    // The error code and the closing bracket complete the text that kSystemCannotOpen begins, so
    // the three pieces must stay in step.
    if (!launched) return std::unexpected(std::string(kSystemCannotOpen) + std::to_string(launched.error().code) + "）");
    return {};
  }
  auto program = find_program(choice, search);
  if (!program) return std::unexpected(std::string(kProgramUnavailable));
  if (!platform::desktop_open::spawn_detached(*program, {path.string()})) {
    return std::unexpected(std::string(kProgramNotStarted));
  }
  return {};
}

nlohmann::json to_json(const std::vector<DesktopProgram>& programs) { return base::json::to_written_value(programs); }

}  // namespace kestrova::desktop::input::open_with
