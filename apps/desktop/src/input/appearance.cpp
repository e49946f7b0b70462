/*
 * Keeps the appearance record consistent between its file, the shared AppearanceState and the
 * windows. At start-up load reads the file, falling back to defaults, registers the state, themes
 * the main window and schedules a task that shows it if it is still hidden later. A change goes
 * through set, which saves the record, makes it current and only then applies the theme. Window
 * events lead back to the same colouring step, so the background follows the effective theme.
 */
#include "input/appearance.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <iterator>
#include <memory>
#include <system_error>

#include "input/font_names.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/whole_files.hpp"
#include "shell/desktop_runtime.hpp"

namespace kestrova::desktop::input::appearance {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

bool appearance_size_within(std::uint8_t size, std::uint8_t low, std::uint8_t high) { return size >= low && size <= high; }

// The reason for a failed read is dropped, because read answers a missing and an unreadable file
// alike with the defaults.
std::optional<std::string> appearance_file_text(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The size of code text in the earlier file form, which had one size only.
std::uint8_t appearance_migrated_code_size(std::uint8_t font_size) {
  // A size of 15 gives 12.86 and becomes 13; a size of 12 gives 10.29, rounds to 10 and is raised
  // to the minimum of 12.
  const float scaled = static_cast<float>(font_size) * 0.8571F;
  const float rounded = std::round(scaled);  // halves away from zero
  if (rounded < 12.0F) return 12;
  if (rounded > 255.0F) return 255;
  return static_cast<std::uint8_t>(rounded);
}

// The label is taken by value because the coroutine outlives the call that starts it. The app is
// held by reference and must live until the posted closure has run.
asio::awaitable<void> appearance_show_window_fallback(window::AppHandle& app, std::string label,
                                                      std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ignored;
  // Redirecting the error keeps a cancelled wait from throwing; the task then goes on to the post
  // below.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  app.post([&app, label = std::move(label)] {
    // Checked inside the posted closure, so a window shown during the wait is left alone. A failed
    // visibility query counts as visible and nothing is done.
    if (app.window_visible(label).value_or(true)) return;
    app.show_window(label);
  });
}

}  // namespace

Appearance defaults() { return Appearance{}; }

std::string to_text(const Appearance& value) { return base::json::to_string(value); }

std::expected<void, std::string> validate(const Appearance& value) {
  if (!appearance_size_within(value.font_size, 12, 18)) return std::unexpected(std::string(kInterfaceSizeInvalid));
  if (!appearance_size_within(value.content_font_size, 12, 20) || !appearance_size_within(value.code_font_size, 12, 20)) {
    return std::unexpected(std::string(kTextSizesInvalid));
  }
  for (const std::string* font : {&value.ui_font, &value.content_font, &value.code_font}) {
    if (auto checked = check_font_name(*font); !checked) return checked;
  }
  for (const auto* face : {&value.ui_font_face, &value.content_font_face, &value.code_font_face}) {
    // An absent face is valid; only a present one must pass the font name check.
    if (!*face) continue;
    if (auto checked = check_font_name(**face); !checked) return checked;
  }
  return {};
}

Appearance read(const fs::path& path) {
  // 1.
  auto text = appearance_file_text(path);
  if (!text) return defaults();
  // 2-3. The record reader refuses what is not JSON, unknown and repeated
  // keys, wrong types and out-of-range sizes.
  auto record = base::json::read<Appearance>(*text);
  if (!record) return defaults();
  Appearance value = std::move(*record);
  // 4. The earlier form: one size for everything.
  const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  // The text is parsed a second time because the record cannot tell a missing content_font_size
  // from one that holds the default 15. For {"font_size": 18} the body size becomes 18 and the
  // code size 15.
  if (parsed.is_object() && parsed.contains("font_size") && !parsed.contains("content_font_size")) {
    value.ui_font = "system";
    value.code_font = "system";
    value.content_font_size = value.font_size;
    value.code_font_size = appearance_migrated_code_size(value.font_size);
  }
  // 5.
  if (value.content_font_size >= 21 && value.content_font_size <= 24) value.content_font_size = 20;
  // 6.
  value.ui_font = normalize_font_name(value.ui_font);
  // Normalising has to precede the final check, which would otherwise judge the names as they were
  // written and could discard the whole record.
  value.code_font = normalize_font_name(value.code_font);
  value.content_font = normalize_font_name(value.content_font);
  // 7.
  if (!validate(value)) return defaults();
  return value;
}

std::expected<void, std::string> save(const Appearance& value, const fs::path& path) {
  // Checking first means that an invalid record touches neither the folder nor the existing file.
  if (auto checked = validate(value); !checked) return checked;
  const fs::path folder = path.parent_path();
  // A bare "appearance.json" has no parent path and is refused.
  if (folder.empty() || !path.has_filename()) return std::unexpected(std::string(kDirectoryInvalid));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  return core::write_text_atomically(path, [&]() -> core::TextResult<std::string> { return to_text(value); });
}

std::expected<Appearance, std::string> AppearanceState::current() const {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(std::string(kReadFailed));
  return value_;
}

std::expected<void, std::string> AppearanceState::replace(const Appearance& value) {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(std::string(kUpdateFailed));
  try {
    // Saving comes before the assignment, so a failed save leaves the current record as it was.
    // The specific reason, even one from validate, is replaced by kSaveFailed.
    if (auto saved = save(value, path_); !saved) return std::unexpected(std::string(kSaveFailed));
    value_ = value;
  } catch (...) {
    // An exception may come from the copy after the file was already replaced, leaving memory and
    // file apart. The flag makes current and replace refuse from then on.
    broken_ = true;
    return std::unexpected(std::string(kSaveFailed));
  }
  return {};
}

std::expected<void, std::string> apply_window_colors(window::AppHandle& app, std::string_view label, WindowTheme theme) {
  // The window is undecorated: the front end draws its own title bar, so
  // the background of the window and of its page is all there is to colour.
  return app.set_background(label, theme == WindowTheme::dark ? kDarkBackground : kLightBackground);
}

std::expected<void, std::string> apply(window::AppHandle& app, std::string_view label, const Appearance& value) {
  // Stays empty for Theme::system, which means that no fixed theme is requested.
  std::optional<WindowTheme> theme;
  if (value.theme == Theme::light) theme = WindowTheme::light;
  if (value.theme == Theme::dark) theme = WindowTheme::dark;
  if (!app.has_window(label)) return std::unexpected(std::string("window not found"));
  app.set_theme(label, theme);
  // Asked only after set_theme, because under Theme::system the record does not say whether the
  // window ends up light or dark.
  auto effective = app.window_theme(label);
  if (!effective) return std::unexpected(std::string("window not found"));
  return apply_window_colors(app, label, *effective);
}

std::expected<void, std::string> load(window::AppHandle& app, const fs::path& config_dir) {
  // 1-2.
  const fs::path path = config_dir / kFileName;
  Appearance value = read(path);
  // Registered before the check for a main window, so get works even when there is none.
  app.manage(std::make_shared<AppearanceState>(path, value));
  // 3.
  constexpr std::string_view main_window = "main";
  if (!app.has_window(main_window)) return {};
  // 4.
  if (auto applied = apply(app, main_window, value); !applied) return applied;
  // 5.
  auto runtime = app.state<shell::DesktopRuntime>();
  // Without a runtime there is nothing to run the fallback on, and load still succeeds.
  if (!runtime) return {};
  auto configured = app.state<FallbackDelay>();
  const auto delay = configured ? configured->delay : FallbackDelay{}.delay;
  runtime->spawn(appearance_show_window_fallback(app, std::string(main_window), delay));
  return {};
}

std::expected<nlohmann::json, std::string> get(const window::AppHandle& app) {
  auto state = app.state<AppearanceState>();
  if (!state) return std::unexpected(std::string(kReadFailed));
  auto value = state->current();
  if (!value) return std::unexpected(value.error());
  return base::json::to_written_value(*value);
}

std::expected<void, std::string> set(window::AppHandle& app, std::string_view window, const Appearance& value) {
  auto state = app.state<AppearanceState>();
  if (!state) return std::unexpected(std::string(kUpdateFailed));
  if (auto replaced = state->replace(value); !replaced) return replaced;
  // The new record is already saved and current at this point, and a failure to apply does not
  // roll it back.
  if (!apply(app, window, value)) return std::unexpected(std::string(kAppliedNextTime));
  return {};
}

std::expected<void, std::string> mark_ready(window::AppHandle& app, std::string_view window) {
  if (!app.has_window(window)) return std::unexpected(std::string(kShowFailed));
  // The page calls it once it has drawn its start-up screen: at the first
  // start, and after each reload.
  app.page_drawn(window);
  app.show_window(window);
  return {};
}

void on_window_event(window::AppHandle& app, const window::WindowEvent& event) {
  using Kind = window::WindowEvent::Kind;
  // Other kinds of event do not change the colours. A focus change repaints only, while a theme
  // change is also reported to the page below.
  if (event.kind != Kind::focused && event.kind != Kind::theme_changed) return;
  auto theme = app.window_theme(event.window);
  if (!theme) return;
  (void)apply_window_colors(app, event.window, *theme);
  if (event.kind == Kind::theme_changed) {
    app.emit_to(event.window, kThemeChangedEvent, *theme == WindowTheme::dark ? "dark" : "light");
  }
}

std::expected<Appearance, std::string> from_value(const nlohmann::json& value) {
  // This converts the JSON form only; the size limits and font names are checked when replace
  // calls save.
  auto record = base::json::from_value<Appearance>(value);
  if (!record) return std::unexpected(record.error().text());
  return std::move(*record);
}

}  // namespace kestrova::desktop::input::appearance
