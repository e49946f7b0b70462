#pragma once

// The toast layer: the desktop's identity for notifications and its
// notifications on the freedesktop notification server. Registering writes
// the sound and icon files, the application's desktop entry
// ("<app_id>.desktop" in the user's applications folder, which the
// "desktop-entry" hint names) and, once attached, the registration rows of
// the registry store; showing hands a notification to the server under its
// id (always silent there: the sound is played here, by pw-play, paplay or
// aplay); a click on its "default" action comes back as an activation. A
// fixture instance (an id containing ".fixture-") removes all it registered
// at exit.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/notifications.hpp"
#include "kestrova/core/records/general_settings.hpp"
#include "kestrova/platform/desktop_notifications.hpp"
#include "kestrova/platform/registry.hpp"

namespace kestrova::desktop::input::toasts {

// Texts of this system's notification server, not of a Windows one.
inline constexpr std::string_view kUserFolderMissing = "用户的应用程序目录不可用。";
inline constexpr std::string_view kRegisterFailed = "无法注册系统通知：";
inline constexpr std::string_view kRegistrationNotSaved = "无法保存系统通知注册：";
inline constexpr std::string_view kNotifierFailed = "创建系统通知失败：";
inline constexpr std::string_view kActivatorMissing = "系统通知服务不可用。";
inline constexpr std::string_view kShowFailed = "投递系统通知失败：";
inline constexpr std::string_view kSoundUnknown = "当前系统无法确认通知静音设置，已跳过提示音。";
inline constexpr std::string_view kNoPlayer = "未找到可播放提示音的程序（pw-play、paplay 或 aplay）";
inline constexpr std::string_view kAssetsFolder = "notification-assets-v1";
inline constexpr std::string_view kSoundSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Notifications\\Settings";
inline constexpr std::size_t kMaxShown = 64;

// Where the layer finds what it needs; the start-up sequence fills it from
// the host, tests from their private folders.
struct ToastEnvironment {
  std::shared_ptr<platform::RegistryStore> registry;
  std::optional<std::filesystem::path> applications;  // the user's applications folder, none when unknown
  std::filesystem::path executable;
  std::function<std::optional<std::string>(std::string_view)> variable;  // PATH, for the sound players
};

struct ToastFailure {
  std::string id;
  std::string message;
};

class Toasts {
 public:
  Toasts(std::string app_id, std::filesystem::path assets, ToastEnvironment environment);
  ~Toasts();

  const std::string& app_id() const { return app_id_; }
  const std::string& instance() const { return instance_; }
  const std::filesystem::path& assets() const { return assets_; }
  const ToastEnvironment& environment() const { return environment_; }

  std::optional<std::string> last_failure() const;
  void set_last_failure(std::optional<std::string> text);
  std::vector<ToastFailure> take_failures();
  std::vector<std::string> shown_ids() const;

  // Starts the activator (the notification server's thread) and writes the
  // registration rows. `on_activated` receives the id of a clicked toast.
  std::expected<void, std::string> attach(std::function<void(const std::string& id)> on_activated);
  std::expected<void, std::string> show(const core::DesktopNotification& notification, core::NotificationSound sound);
  std::expected<void, std::string> hide(const std::string& id);
  std::expected<void, std::string> clear();
  std::expected<void, std::string> play_sound(core::NotificationSound sound) const;
  // The server answers, the registry lets sounds play globally and for this application.
  std::expected<bool, std::string> sound_allowed();
  void shutdown();

 private:
  std::shared_ptr<platform::NotificationServer> server() const;

  std::string app_id_;
  std::string instance_;
  std::filesystem::path assets_;
  ToastEnvironment environment_;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> last_failure_;
  std::vector<ToastFailure> failures_;
  mutable std::mutex shown_mutex_;
  std::map<std::string, bool> shown_;
  mutable std::mutex server_mutex_;
  std::shared_ptr<platform::NotificationServer> server_;
};

// "{" + 8-4-4-4-12 upper-case hex digits of the first 16 bytes of SHA-256(app_id) + "}".
std::string activator_clsid(std::string_view app_id);
// The first 16 lower-case hex digits of SHA-256(text).
std::string short_hash(std::string_view text);
// The path of the application's desktop entry, none without the folder.
std::optional<std::filesystem::path> shortcut_path(const ToastEnvironment& environment, std::string_view app_id);

// The built-in files of the assets folder, by name, in table order.
std::vector<std::pair<std::string, std::string>> asset_files();
std::string_view icon_png();
// Writes every asset whose file is missing or differs, in table order.
std::expected<void, std::string> write_assets(const std::filesystem::path& data_dir);

// The assets and the desktop entry; the outcome becomes the backend.
std::expected<std::shared_ptr<Toasts>, std::string> register_app_id(std::string app_id, const std::filesystem::path& data_dir,
                                                                    ToastEnvironment environment);

// The registration rows of the registry store, in order.
std::expected<void, std::string> write_registration(const ToastEnvironment& environment, std::string_view app_id,
                                                    std::string_view instance, const std::filesystem::path& assets);

}  // namespace kestrova::desktop::input::toasts
