#pragma once

// The appearance settings of the desktop: the colour theme, the motion
// preference, three font sizes, three fonts and a face for each, kept in
// "appearance.json" in the data root's configuration folder. The module reads
// them at start-up, applies the theme to the main window, hands them to the
// front end, saves its changes, and shows the main window once the front end
// says it has applied them (or, failing that, a few seconds later).
//
// Threads: load, set, mark_ready and on_window_event run on the window
// thread; get on any thread; the fallback task on the desktop runtime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::input {

enum class Theme : std::uint8_t { system, light, dark };
enum class Motion : std::uint8_t { system, reduce, full };

struct Appearance {
  Theme theme = Theme::system;
  std::uint8_t font_size = 15;          // interface text, 12..18 px
  std::uint8_t content_font_size = 15;  // body text, 12..20 px
  std::uint8_t code_font_size = 15;     // code, 12..20 px
  std::string ui_font = "Alibaba Sans";
  std::string code_font = "system";  // the system's monospace face, installed everywhere
  std::string content_font = "ui";
  std::optional<std::string> ui_font_face;
  std::optional<std::string> content_font_face;
  std::optional<std::string> code_font_face;
  Motion motion = Motion::system;

  bool operator==(const Appearance&) const = default;
};

}  // namespace kestrova::desktop::input

template <>
struct kestrova::base::json::EnumDescribe<kestrova::desktop::input::Theme> {
  using E = kestrova::desktop::input::Theme;
  static constexpr std::string_view name = "Theme";
  static constexpr std::array spellings{spelling(E::system, "system"), spelling(E::light, "light"),
                                        spelling(E::dark, "dark")};
};

template <>
struct kestrova::base::json::EnumDescribe<kestrova::desktop::input::Motion> {
  using E = kestrova::desktop::input::Motion;
  static constexpr std::string_view name = "Motion";
  static constexpr std::array spellings{spelling(E::system, "system"), spelling(E::reduce, "reduce"),
                                        spelling(E::full, "full")};
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::input::Appearance> {
  using T = kestrova::desktop::input::Appearance;
  static constexpr std::string_view name = "Appearance";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("theme", &T::theme, with_default),
      field("font_size", &T::font_size, with_default),
      field("content_font_size", &T::content_font_size, with_default),
      field("code_font_size", &T::code_font_size, with_default),
      field("ui_font", &T::ui_font, with_default),
      field("code_font", &T::code_font, with_default),
      field("content_font", &T::content_font, with_default),
      field("ui_font_face", &T::ui_font_face),
      field("content_font_face", &T::content_font_face),
      field("code_font_face", &T::code_font_face),
      field("motion", &T::motion, with_default),
  };
};

namespace kestrova::desktop::input::appearance {

inline constexpr std::string_view kFileName = "appearance.json";
inline constexpr std::string_view kThemeChangedEvent = "desktop-theme-changed";

inline constexpr std::string_view kReadFailed = "无法读取外观设置。";
inline constexpr std::string_view kUpdateFailed = "无法更新外观设置。";
inline constexpr std::string_view kSaveFailed = "外观设置未能保存，请检查应用数据目录是否可写。";
inline constexpr std::string_view kAppliedNextTime = "设置已保存，窗口主题将在下次打开时应用。";
inline constexpr std::string_view kShowFailed = "无法显示应用窗口。";
inline constexpr std::string_view kInterfaceSizeInvalid = "界面字号应为 12 至 18 像素。";
inline constexpr std::string_view kTextSizesInvalid = "正文字号应为 12 至 20，代码字号应为 12 至 20 像素。";
inline constexpr std::string_view kDirectoryInvalid = "外观设置目录无效。";

// The window colours: light and dark.
inline constexpr Rgba kLightBackground{255, 255, 255, 255};
inline constexpr Rgba kDarkBackground{24, 24, 24, 255};

Appearance defaults();

// The file form: compact JSON, the eleven keys in declaration order.
std::string to_text(const Appearance& value);

// The sizes, then the three fonts, then the present faces; the first failure.
std::expected<void, std::string> validate(const Appearance& value);

// The settings of the file at `path`; the defaults for any defect of it. The
// earlier file form (a "font_size" without "content_font_size") is migrated,
// a body size of 21..24 becomes 20 and the three font names are normalised
// before the check. Never fails, never writes.
Appearance read(const std::filesystem::path& path);

// Checks `value`, then replaces the file at `path` through a temporary file
// in its folder (created with its parents), flushed before the rename.
std::expected<void, std::string> save(const Appearance& value, const std::filesystem::path& path);

// The registered state: the file's path and the current record under a lock.
// A holder that fails while holding the lock leaves it broken for the run.
class AppearanceState {
 public:
  AppearanceState(std::filesystem::path path, Appearance value) : path_(std::move(path)), value_(std::move(value)) {}

  const std::filesystem::path& path() const { return path_; }
  // A copy of the record; kReadFailed once broken.
  std::expected<Appearance, std::string> current() const;
  // Saves `value` and then makes it current, all under the lock; kUpdateFailed
  // once broken, kSaveFailed when the save fails (the record stays).
  std::expected<void, std::string> replace(const Appearance& value);

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  Appearance value_;
  bool broken_ = false;
};

// How long the fallback task waits before it shows a main window that is
// still hidden. Tests register a shorter one before the set-up hook runs.
struct FallbackDelay {
  std::chrono::milliseconds delay{8000};
};

// Window thread, once, after the main window exists: reads the file under
// `config_dir`, registers AppearanceState, applies the record to "main" and
// starts the fallback task. Without a main window only the state is
// registered. An error is the window shell's.
std::expected<void, std::string> load(window::AppHandle& app, const std::filesystem::path& config_dir);

// The theme, the effective theme and the colours of one window.
std::expected<void, std::string> apply(window::AppHandle& app, std::string_view label, const Appearance& value);
std::expected<void, std::string> apply_window_colors(window::AppHandle& app, std::string_view label, WindowTheme theme);

// The command bodies. `window` is the label of the calling window.
std::expected<nlohmann::json, std::string> get(const window::AppHandle& app);
std::expected<void, std::string> set(window::AppHandle& app, std::string_view window, const Appearance& value);
std::expected<void, std::string> mark_ready(window::AppHandle& app, std::string_view window);

// The window-event hook: the colours again on a focus change and on a theme
// change, and for the latter "desktop-theme-changed" to that window.
void on_window_event(window::AppHandle& app, const window::WindowEvent& event);

// The argument of appearance_set: a JSON form of Appearance.
std::expected<Appearance, std::string> from_value(const nlohmann::json& value);

}  // namespace kestrova::desktop::input::appearance
