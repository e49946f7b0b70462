/*
 * Shows desktop notifications under an application id and plays their sounds. register_app_id
 * writes the sound and icon files and the desktop entry, then creates the Toasts object; attach
 * must follow, because show fails until a notification server is running. From then on show
 * records each id, and hide and clear withdraw what is recorded. The server, the shown ids and the
 * failures each have their own mutex, so calls may come from several threads. shutdown stops the
 * server and, for a fixture instance only, also removes the registration.
 */
#include "input/toasts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <system_error>

#include "kestrova/base/hash.hpp"
#include "kestrova/platform/desktop_open.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/whole_files.hpp"

namespace kestrova::desktop::input::toasts {

namespace fs = std::filesystem;

namespace {

// Ends in a backslash because the app id is appended directly; the same holds for the CLSID key
// below.
constexpr std::string_view kAppModelKey = "Software\\Classes\\AppUserModelId\\";
constexpr std::string_view kClsidKey = "Software\\Classes\\CLSID\\";

// Writes the low byte first, as WAVE files require: 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
void toasts_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A stereo 48 kHz 16-bit PCM WAVE of `frames` frames: a triangle tone of
// `period` frames that glides by `glide` per 4096 frames and fades out.
std::string toasts_wave(std::uint32_t frames, std::uint32_t period, std::uint32_t glide) {
  // A frame is two channels of 2 bytes. The 44160 frames of breakout.wav make 176640 data bytes.
  const std::uint32_t data = frames * 4;
  std::string out = "RIFF";
  // The size leaves out the first 8 bytes of the file. The 36 are "WAVE" (4), the format chunk
  // (24) and the header of the data chunk (8).
  toasts_le(out, 36 + data, 4);
  out += "WAVEfmt ";
  toasts_le(out, 16, 4);
  toasts_le(out, 1, 2);
  toasts_le(out, 2, 2);
  toasts_le(out, 48000, 4);
  toasts_le(out, 48000 * 4, 4);
  toasts_le(out, 4, 2);
  toasts_le(out, 16, 2);
  out += "data";
  toasts_le(out, data, 4);
  std::uint32_t phase = 0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The period grows in steps, so the pitch falls. For breakout.wav it starts at 96 frames (500
    // Hz), is 98 from frame 4096 and ends at 116 (about 414 Hz).
    const std::uint32_t current = period + (i / 4096) * glide;
    phase = (phase + 1) % current;
    const std::int32_t half = static_cast<std::int32_t>(current / 2);
    const std::int32_t position = static_cast<std::int32_t>(phase);
    // Rises over the first half of the period and falls over the second. With a period of 96,
    // position 0 gives -48, 24 gives 0, 48 gives 48 and 72 gives 0.
    std::int32_t wave = position < half ? position * 2 - half : (static_cast<std::int32_t>(current) - position) * 2 - half;
    // Scales the peak to 8000 whatever the period is; the max avoids a division by zero for a
    // period below 2.
    wave = wave * 8000 / std::max(half, 1);
    const std::int32_t fade = static_cast<std::int32_t>(frames - i);
    // The 64-bit cast also keeps the division signed. A 32-bit value divided by the unsigned
    // `frames` would be converted to unsigned, and the negative half of the wave would be lost.
    const std::int32_t sample = static_cast<std::int32_t>(static_cast<std::int64_t>(wave) * fade / frames);
    // Passing through 16 bits keeps the two's complement form: -8000 becomes 0xE0C0, written as C0
    // E0. The same sample goes to the left and the right channel.
    toasts_le(out, static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(sample))), 2);
    toasts_le(out, static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(sample))), 2);
  }
  return out;
}

// A missing and an unreadable file look the same to the caller; write_assets answers both by
// writing the file.
std::optional<std::string> toasts_read(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Succeeds only after the sync, so a write error that shows up late is still reported.
std::expected<void, std::string> toasts_write(const fs::path& path, std::string_view bytes) {
  auto file = platform::File::create_or_truncate(path);
  if (!file) return std::unexpected(file.error().message());
  if (auto written = file->write_all(bytes); !written) return std::unexpected(written.error().message());
  if (auto synced = file->sync(); !synced) return std::unexpected(synced.error().message());
  return {};
}

// An empty name stands for "nothing to play", which play_sound treats as success.
std::string_view toasts_sound_file(core::NotificationSound sound) {
  switch (sound) {
    case core::NotificationSound::breakout:
      return "breakout.wav";
    case core::NotificationSound::range:
      return "range.wav";
    case core::NotificationSound::missed:
      return "missed.wav";
    case core::NotificationSound::none:
      break;
  }
  return {};
}

// A REG_DWORD that lets sounds play: a missing key or value allows, a value
// allows unless 0, anything unreadable forbids.
bool toasts_allows(const platform::RegistryStore& registry, std::string_view key, std::string_view name) {
  auto value = registry.value(key, name);
  if (!value) return false;
  if (!*value) return true;
  // The type must match too: a text value "1" does not allow sounds.
  const auto* number = std::get_if<std::uint32_t>(&(*value)->data);
  return (*value)->type == "REG_DWORD" && number != nullptr && *number != 0;
}

}  // namespace

// Takes the first 32 digits of the hash in upper case, grouped 8-4-4-4-12. The id depends on the
// app id alone, so the desktop entry, the registry rows and the clean-up in shutdown agree without
// storing it.
std::string activator_clsid(std::string_view app_id) {
  const std::string hex = base::sha256_hex(app_id);
  std::string upper;
  for (char c : hex.substr(0, 32)) upper.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  return "{" + upper.substr(0, 8) + "-" + upper.substr(8, 4) + "-" + upper.substr(12, 4) + "-" + upper.substr(16, 4) + "-" +
         upper.substr(20, 12) + "}";
}

std::string short_hash(std::string_view text) { return base::sha256_hex(text).substr(0, 16); }

std::optional<fs::path> shortcut_path(const ToastEnvironment& environment, std::string_view app_id) {
  if (!environment.applications) return std::nullopt;
  return *environment.applications / (std::string(app_id) + ".desktop");
}

// At 48000 frames a second the sounds last 0.92, 1.22 and 0.66 seconds. They are computed anew on
// each call, and the names must match those of toasts_sound_file.
std::vector<std::pair<std::string, std::string>> asset_files() {
  return {
      {"breakout.wav", toasts_wave(44160, 96, 2)},
      {"range.wav", toasts_wave(58560, 72, 1)},
      {"missed.wav", toasts_wave(31680, 120, 4)},
      {"icon.png", std::string(icon_png())},
  };
}

std::expected<void, std::string> write_assets(const fs::path& data_dir) {
  const fs::path folder = data_dir / kAssetsFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  for (const auto& [name, bytes] : asset_files()) {
    // Compares whole contents, so an intact file is left alone, while a damaged or outdated one is
    // replaced at the next start.
    if (toasts_read(folder / name) == bytes) continue;
    if (auto written = toasts_write(folder / name, bytes); !written) return written;
  }
  return {};
}

// The assets come first because the entry points to the icon among them. The registry is not
// touched here; attach does that once a server runs.
std::expected<std::shared_ptr<Toasts>, std::string> register_app_id(std::string app_id, const fs::path& data_dir,
                                                                    ToastEnvironment environment) {
  if (auto written = write_assets(data_dir); !written) return std::unexpected(std::move(written.error()));
  if (environment.executable.empty()) return std::unexpected(std::string("无法确定程序路径"));
  auto shortcut = shortcut_path(environment, app_id);
  if (!shortcut) return std::unexpected(std::string(kUserFolderMissing));
  const fs::path assets = data_dir / kAssetsFolder;
  std::error_code error;
  fs::create_directories(shortcut->parent_path(), error);
  if (error) return std::unexpected(error.message());
  // The program path is quoted so that a space in it does not split the command, and NoDisplay
  // keeps the entry out of application menus.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Kestrova\nComment=Kestrova\nExec=\"" +
                            environment.executable.string() + "\"\nIcon=" + (assets / "icon.png").string() +
                            "\nNoDisplay=true\nX-Kestrova-AppUserModelID=" + app_id +
                            "\nX-Kestrova-ToastActivatorCLSID=" + activator_clsid(app_id) + "\n";
  if (auto written = toasts_write(*shortcut, entry); !written) return std::unexpected(std::move(written.error()));
  return std::make_shared<Toasts>(std::move(app_id), assets, std::move(environment));
}

std::expected<void, std::string> write_registration(const ToastEnvironment& environment, std::string_view app_id,
                                                    std::string_view instance, const fs::path& assets) {
  if (environment.executable.empty()) return std::unexpected(std::string("无法确定程序路径"));
  if (!environment.registry) return std::unexpected(std::string(kRegisterFailed) + "注册表不可用");
  const std::string app_key = std::string(kAppModelKey) + std::string(app_id);
  const std::string clsid = activator_clsid(app_id);
  const std::string command =
      "\"" + environment.executable.string() + "\" --notification-com --notification-instance \"" + std::string(instance) + "\"";
  // The order matters because the loop stops at the first failure: CustomActivator comes last, so
  // the app key is pointed at the class only after the class has its command. Rows already written
  // stay after a failure.
  const std::vector<std::tuple<std::string, std::string, platform::RegistryValue>> rows{
      {app_key, "DisplayName", platform::RegistryValue::expand_text("Kestrova")},
      {app_key, "IconBackgroundColor", platform::RegistryValue::text("FF181818")},
      {app_key, "IconUri", platform::RegistryValue::expand_text((assets / "icon.png").string())},
      {std::string(kClsidKey) + clsid + "\\LocalServer32", "", platform::RegistryValue::text(command)},
      {app_key, "CustomActivator", platform::RegistryValue::text(clsid)},
  };
  for (const auto& [key, name, value] : rows) {
    if (auto set = environment.registry->set_value(key, name, value); !set) {
      return std::unexpected(std::string(kRegistrationNotSaved) + set.error());
    }
  }
  return {};
}

// instance_ copies the member app_id_, not the parameter, which has been moved from by then. This
// needs app_id_ to be declared before instance_ in the class.
Toasts::Toasts(std::string app_id, fs::path assets, ToastEnvironment environment)
    : app_id_(std::move(app_id)), instance_(app_id_), assets_(std::move(assets)), environment_(std::move(environment)) {}

Toasts::~Toasts() {
  std::shared_ptr<platform::NotificationServer> server;
  {
    // The pointer is taken out under the lock and the server stopped after it, so server() is not
    // blocked while the stop runs.
    std::lock_guard lock(server_mutex_);
    server.swap(server_);
  }
  if (server) server->stop();
}

std::optional<std::string> Toasts::last_failure() const {
  std::lock_guard lock(failure_mutex_);
  return last_failure_;
}

void Toasts::set_last_failure(std::optional<std::string> text) {
  std::lock_guard lock(failure_mutex_);
  last_failure_ = std::move(text);
}

std::vector<ToastFailure> Toasts::take_failures() {
  std::lock_guard lock(failure_mutex_);
  std::vector<ToastFailure> taken;
  // The swap empties the list, so each failure is handed out once.
  taken.swap(failures_);
  return taken;
}

// Returns a copy, which lets clear call hide in its loop although hide locks the same mutex.
std::vector<std::string> Toasts::shown_ids() const {
  std::lock_guard lock(shown_mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, present] : shown_) ids.push_back(id);
  return ids;
}

// The caller gets shared ownership, so a server in use outlives being replaced by attach or
// dropped by shutdown.
std::shared_ptr<platform::NotificationServer> Toasts::server() const {
  std::lock_guard lock(server_mutex_);
  return server_;
}

std::expected<void, std::string> Toasts::attach(std::function<void(const std::string& id)> on_activated) {
  // The new server starts before the old one is touched, so a failed start leaves the old one
  // working. A failed registration is reported with the new server already in place.
  auto started = platform::NotificationServer::start("Kestrova", std::move(on_activated));
  if (!started) return std::unexpected(std::move(started.error()));
  std::shared_ptr<platform::NotificationServer> previous;
  {
    std::lock_guard lock(server_mutex_);
    previous = std::exchange(server_, std::shared_ptr<platform::NotificationServer>(std::move(*started)));
  }
  if (previous) previous->stop();
  return write_registration(environment_, app_id_, instance_, assets_);
}

// The answer tells only whether the toast was shown. Trouble with the sound goes to last_failure,
// which is cleared first so that it belongs to this call.
std::expected<void, std::string> Toasts::show(const core::DesktopNotification& notification, core::NotificationSound sound) {
  set_last_failure(std::nullopt);
  auto active = server();
  if (!active) return std::unexpected(std::string(kActivatorMissing));
  auto shown = active->show({notification.id, notification.title, notification.body, app_id_});
  if (!shown) return std::unexpected(std::string(kShowFailed) + shown.error());
  {
    std::lock_guard lock(shown_mutex_);
    // An id that is already recorded takes no new place, so showing it again at the limit lets no
    // other toast go.
    if (shown_.size() >= kMaxShown && !shown_.contains(notification.id)) {
      // The oldest by id is let go, not withdrawn.
      active->forget(shown_.begin()->first);
      shown_.erase(shown_.begin());
    }
    shown_[notification.id] = true;
  }
  if (sound == core::NotificationSound::none) return {};
  auto allowed = sound_allowed();
  if (!allowed) {
    set_last_failure(std::move(allowed.error()));
  } else if (*allowed) {
    // A sound that cannot play leaves the toast shown.
    if (auto played = play_sound(sound); !played) set_last_failure(std::move(played.error()));
  }
  return {};
}

std::expected<void, std::string> Toasts::hide(const std::string& id) {
  std::lock_guard lock(shown_mutex_);
  // An id that is not recorded counts as hidden. The erase comes before the close, so a failed
  // close is not tried again by a later hide. server() locks its mutex while this one is held, so
  // code holding server_mutex_ must not take shown_mutex_.
  if (shown_.erase(id) == 0) return {};
  auto active = server();
  if (!active) return {};
  return active->close(id);
}

std::expected<void, std::string> Toasts::clear() {
  for (const auto& id : shown_ids()) {
    // Stops at the first failure; the ids after it stay recorded and can be cleared by another
    // call.
    if (auto hidden = hide(id); !hidden) return hidden;
  }
  return {};
}

std::expected<void, std::string> Toasts::play_sound(core::NotificationSound sound) const {
  const std::string_view file = toasts_sound_file(sound);
  if (file.empty()) return {};
  const std::string path = environment_.variable ? environment_.variable("PATH").value_or("") : "";
  // The player order outranks the PATH order: pw-play in the last folder is chosen before paplay
  // in the first.
  for (std::string_view player : {"pw-play", "paplay", "aplay"}) {
    std::size_t start = 0;
    while (start <= path.size()) {
      // Without a further colon the end is the length of the text. "/usr/bin:/bin" (13 characters)
      // gives "/usr/bin" with start 9, then "/bin" with start 14, which ends the loop.
      const std::size_t end = std::min(path.find(':', start), path.size());
      const std::string dir = path.substr(start, end - start);
      start = end + 1;
      // Empty and relative entries are skipped, so no player is taken from the current folder.
      if (dir.empty() || dir.front() != '/') continue;
      const fs::path candidate = fs::path(dir) / player;
      std::error_code error;
      if (!fs::is_regular_file(candidate, error) || ::access(candidate.c_str(), X_OK) != 0) continue;
      auto spawned = platform::desktop_open::spawn_detached(candidate, {(assets_ / file).string()});
      // A player that is found but fails to start ends the search; the remaining ones are not
      // tried.
      if (!spawned) return std::unexpected(std::move(spawned.error()));
      return {};
    }
  }
  return std::unexpected(std::string(kNoPlayer));
}

// An error means that the question could not be answered, false that sounds are off. The setting
// for all applications is asked first, then the one for this app id, and both must allow.
std::expected<bool, std::string> Toasts::sound_allowed() {
  auto active = server();
  if (!active || !active->server_information()) return std::unexpected(std::string(kSoundUnknown));
  if (!environment_.registry) return false;
  if (!toasts_allows(*environment_.registry, kSoundSettingsKey, "NOC_GLOBAL_SETTING_ALLOW_NOTIFICATION_SOUND")) return false;
  return toasts_allows(*environment_.registry, std::string(kSoundSettingsKey) + "\\" + app_id_, "SoundFile");
}

void Toasts::shutdown() {
  // The marker in the instance name decides how much is undone; instance_ starts out equal to the
  // app id.
  const bool fixture = instance_.find(".fixture-") != std::string::npos;
  // A fixture withdraws its toasts while its server still runs.
  if (fixture) (void)clear();
  std::shared_ptr<platform::NotificationServer> active;
  {
    std::lock_guard lock(server_mutex_);
    active.swap(server_);
  }
  if (active) active->stop();
  {
    std::lock_guard lock(shown_mutex_);
    shown_.clear();
  }
  // Other instances keep their registry rows and desktop entry, so both remain after the program
  // ends.
  if (!fixture) return;
  if (environment_.registry) {
    (void)environment_.registry->delete_tree(std::string(kAppModelKey) + app_id_);
    (void)environment_.registry->delete_tree(std::string(kClsidKey) + activator_clsid(app_id_));
  }
  if (auto shortcut = shortcut_path(environment_, app_id_)) {
    std::error_code ignored;
    fs::remove(*shortcut, ignored);
  }
}

}  // namespace kestrova::desktop::input::toasts
