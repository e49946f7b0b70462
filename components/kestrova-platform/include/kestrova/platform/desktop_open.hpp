#pragma once

// Opening files and folders the way this desktop does: the content type by
// the shared MIME database, a desktop entry launched on a file through GIO,
// a program started detached, and the file manager's ShowItems/ShowFolders
// over the session bus (org.freedesktop.FileManager1). Nothing here waits
// for a started program or looks at how it ends. A program started here is
// the user's: it creates files with the user's creation mask
// (file_modes.hpp), not with a private one this process may have taken.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform::desktop_open {

// The content type of the file at `path` (its name and first bytes), as the
// shared MIME database guesses it; "application/octet-stream" when unknown.
std::string content_type(const std::filesystem::path& path);

// True for types that run code when opened: executables and libraries,
// shell scripts, desktop entries, AppImages and DOS/Windows programs.
bool runs_code(std::string_view content_type);

// A failure of GIO: its GError code and message.
struct LaunchError {
  int code = 0;
  std::string message;
};

// Launches the application of the desktop entry file `entry` on `target`.
std::expected<void, LaunchError> launch_entry(const std::filesystem::path& entry, const std::filesystem::path& target);

// Starts `program` with `arguments` (argv[1..]); a child watch on the
// default main context reaps it when it ends. The error is the system's text.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments);

enum class FileManagerReply {
  shown,       // the file manager accepted the call
  no_service,  // no file manager on the bus (or no bus at all)
};

// Calls org.freedesktop.FileManager1 `method` ("ShowItems" or "ShowFolders")
// with the file URIs of `paths`, on the bus at `bus_address` (a D-Bus
// address; empty means no bus). A call the service refuses is its error text.
std::expected<FileManagerReply, std::string> file_manager_show(
    const std::string& bus_address, std::string_view method, const std::vector<std::filesystem::path>& paths,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace kestrova::platform::desktop_open
