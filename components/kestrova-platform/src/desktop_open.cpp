/*
 * Guesses a file's content type, tells whether a type runs code, launches desktop entries and
 * programs, and asks the file manager over D-Bus to show paths. Launched children get the user's
 * creation mask just before exec and are reaped by a watch on the default main context, so that
 * loop has to run. Failures come back as values holding GLib's message or a fixed text.
 */
#include "kestrova/platform/desktop_open.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <system_error>

#include "kestrova/platform/file_modes.hpp"
#include "kestrova/platform/whole_files.hpp"

namespace kestrova::platform::desktop_open {

namespace fs = std::filesystem;

namespace {

struct DesktopOpenUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using DesktopOpenRef = std::unique_ptr<T, DesktopOpenUnref>;

struct DesktopOpenErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using DesktopOpenError = std::unique_ptr<GError, DesktopOpenErrorFree>;

// GIO percent-encodes the path, so a space becomes %20. The text is copied before GLib's buffer is
// freed.
std::string desktop_open_uri(const fs::path& path) {
  DesktopOpenRef<GFile> file(g_file_new_for_path(path.c_str()));
  gchar* uri = g_file_get_uri(file.get());
  std::string text = uri != nullptr ? uri : "";
  g_free(uri);
  return text;
}

// These codes mean that the name has no owner or that the bus could not start its service, so no
// file manager took the call. A null error matches none of them.
bool desktop_open_no_service(const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND)) {
    return true;
  }
  return false;
}

// Each launched program is a child of ours, reaped by a child watch on the
// default main context, which the window shell's loop runs; nothing else
// waits for it (process jobs wait only for their own keepers).
void desktop_open_reap_child(GPid pid) {
  // Works for children spawned with G_SPAWN_DO_NOT_REAP_CHILD; otherwise GLib reaps the child
  // itself and the watch has nothing to wait for.
  g_child_watch_add(pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
}

void desktop_open_launched(GDesktopAppInfo*, GPid pid, gpointer) { desktop_open_reap_child(pid); }

// In the child, before its exec: a program opened for the user creates its
// files as the user's other programs do, not with a private mask this
// process may have taken. The mask is read before the fork.
void desktop_open_user_mask(gpointer mask) { ::umask(static_cast<mode_t>(GPOINTER_TO_UINT(mask))); }

// The mask travels inside the pointer value, so nothing needs allocating or freeing across the
// fork. If the process started with 022 and make_created_files_private changed its mask later, the
// child still gets 022.
gpointer desktop_open_mask_data() { return GUINT_TO_POINTER(user_creation_mask()); }

}  // namespace

std::string content_type(const fs::path& path) {
  std::error_code code;
  if (fs::is_directory(path, code)) return "inode/directory";
  // The first 4096 bytes are enough for the guess. A file that cannot be read gives an empty head,
  // and the guess then rests on the name.
  const std::string head = read_file(path, 4096).value_or(std::string());
  gboolean uncertain = FALSE;
  const std::string name = path.filename().string();
  gchar* guessed =
      g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(head.data()), head.size(), &uncertain);
  gchar* mime = guessed != nullptr ? g_content_type_get_mime_type(guessed) : nullptr;
  std::string type = mime != nullptr ? mime : "application/octet-stream";
  g_free(mime);
  g_free(guessed);
  return type;
}

bool runs_code(std::string_view content_type) {
  static constexpr std::array<const char*, 9> kRunsCode{
      "application/x-executable",   "application/x-pie-executable", "application/x-sharedlib",
      "application/x-shellscript",  "application/x-desktop",        "application/vnd.appimage",
      "application/x-iso9660-appimage", "application/x-ms-dos-executable", "application/x-msdownload",
  };
  // GLib needs a terminated string, which a string_view does not promise.
  const std::string type(content_type);
  for (const char* kind : kRunsCode) {
    // Matches subtypes as well as equal types, so a type the MIME database places below a listed
    // one also counts.
    if (g_content_type_is_a(type.c_str(), kind)) return true;
  }
  return false;
}

std::expected<void, LaunchError> launch_entry(const fs::path& entry, const fs::path& target) {
  DesktopOpenRef<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entry.c_str()));
  if (!info) return std::unexpected(LaunchError{G_IO_ERROR_NOT_FOUND, "the desktop entry cannot be read"});
  const std::string uri = desktop_open_uri(target);
  // A list of one element on the stack: zeroing makes its next and prev null, and uri must outlive
  // the launch because data points into it.
  GList uris{};
  uris.data = const_cast<char*>(uri.c_str());
  GError* raw = nullptr;
  // The flag against reaping leaves the child to the watch that desktop_open_launched adds.
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info.get(), &uris, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
      desktop_open_user_mask, desktop_open_mask_data(), desktop_open_launched, nullptr, &raw);
  DesktopOpenError error(raw);
  if (!launched) {
    return std::unexpected(LaunchError{error ? error->code : 0, error ? error->message : "launch failed"});
  }
  return {};
}

std::expected<void, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<gchar*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  // argv holds pointers into these strings, so the copies are complete before the first pointer is
  // taken and stay unchanged until the spawn returns. For program p and argument a, argv is p, a,
  // null.
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  GError* raw = nullptr;
  GPid pid = 0;
  // Without G_SPAWN_SEARCH_PATH the program is not looked up in PATH. A failed exec is reported
  // here too, so success means the program was started.
  const gboolean spawned =
      g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, desktop_open_user_mask,
                    desktop_open_mask_data(), &pid, &raw);
  DesktopOpenError error(raw);
  if (!spawned) return std::unexpected(std::string(error ? error->message : "spawn failed"));
  desktop_open_reap_child(pid);
  return {};
}

std::expected<FileManagerReply, std::string> file_manager_show(const std::string& bus_address, std::string_view method,
                                                               const std::vector<fs::path>& paths,
                                                               std::chrono::milliseconds timeout) {
  if (bus_address.empty()) return FileManagerReply::no_service;
  GError* raw = nullptr;
  // Opens a connection of its own to the given address. The message bus flag makes GDBus register
  // with the bus, without which calls by service name would not work.
  DesktopOpenRef<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (!bus) {
    DesktopOpenError error(raw);
    return FileManagerReply::no_service;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : paths) g_variant_builder_add(&uris, "s", desktop_open_uri(path).c_str());
  const std::string name(method);
  // The call consumes the builder. Its arguments are an array of URIs and a startup id, here
  // empty.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      name.c_str(), g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()),
      nullptr, &raw);
  // raw is still null after a successful connection, so reusing it for the call is valid.
  DesktopOpenError error(raw);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return FileManagerReply::shown;
  }
  // A timeout is not among these codes: the file manager may have received the call, so that is
  // reported as an error instead.
  if (error && desktop_open_no_service(error.get())) return FileManagerReply::no_service;
  return std::unexpected(std::string(error ? error->message : "the file manager did not answer"));
}

}  // namespace kestrova::platform::desktop_open
