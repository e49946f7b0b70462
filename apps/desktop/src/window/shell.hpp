#pragma once

// The window shell: one GTK window per configured window, each holding a web
// view that shows the embedded files under kestrova://app/. This header is the
// shell's whole interface and names no GTK type; the desktop builds against
// AppHandle, which a headless test shell can implement as well.
//
// Threads: the shell runs its event loop on the thread that calls run_shell
// (the window thread). Calls marked "any thread" post their work to it;
// everything else must run on the window thread.

#include <any>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "window/dialogs.hpp"

namespace kestrova::desktop::window {

// The events the shell sends to pages for their own window. A page that
// listens to kClosingEvent takes over the close request and must end it with
// plugin:window|destroy.
inline constexpr std::string_view kCloseRequestedEvent = "kestrova://close-requested";
inline constexpr std::string_view kResizedEvent = "kestrova://resize";
inline constexpr std::string_view kMovedEvent = "kestrova://move";
inline constexpr std::string_view kFocusEvent = "kestrova://focus";
inline constexpr std::string_view kBlurEvent = "kestrova://blur";
inline constexpr std::string_view kThemeChangedEvent = "kestrova://theme-changed";
inline constexpr std::string_view kDestroyedEvent = "kestrova://destroyed";

// The answer to one invocation, given once from any thread. A responder
// dropped without an answer rejects the call with kDroppedText.
class Responder {
 public:
  static constexpr std::string_view kDroppedText = "命令未返回结果";
  using Deliver = std::function<void(bool ok, nlohmann::json value)>;
  explicit Responder(Deliver deliver);

  void resolve(nlohmann::json value) const;
  void reject(nlohmann::json error) const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// A command of the page: its name, its argument object and who called.
struct InvokeRequest {
  std::string command;
  nlohmann::json args;
  std::string window;
};

// An ordered stream of messages to one channel of one page, usable from any
// thread. When the page that made the channel is gone (reloaded, navigated
// away, window destroyed) every send fails and the closed callback runs once,
// so the owner can end whatever feeds the channel.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const nlohmann::json& message) = 0;
  virtual void on_closed(std::function<void()> callback) = 0;
};


struct WindowEvent {
  enum class Kind { resized, moved, close_requested, destroyed, focused, theme_changed };
  std::string window;
  Kind kind = Kind::resized;
  int width = 0, height = 0;  // resized: the inner size in physical pixels
  int x = 0, y = 0;           // moved
  bool focused = false;       // focused
  WindowTheme theme = WindowTheme::light;  // theme_changed: the effective theme
  // close_requested: set to keep the window open.
  bool* prevent_close = nullptr;
};

struct RunEvent {
  enum class Kind { ready, exit_requested };
  Kind kind = Kind::ready;
  // exit_requested: the code the exit carries; none when the last window closed.
  std::optional<int> code;
  // exit_requested: set to keep running.
  bool* prevent_exit = nullptr;
};

// Extra settings of one window's web view.
struct WindowOptions {
  std::vector<std::string> init_scripts;                // at document start in every frame
  std::optional<std::filesystem::path> data_directory;  // web site data (storage, cookies, cache)
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The state registry, one object per type. manage keeps an object already
  // registered and answers false. Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  virtual const AppContext& context() const = 0;
  virtual const std::string& identifier() const = 0;

  // Events to the pages that listen to `event` (all windows, or one). Any thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) = 0;
  // A channel that a page passed as an argument ({"__kestrovaChannel": id}).
  virtual std::shared_ptr<Channel> channel(std::string_view window, const nlohmann::json& argument) = 0;

  // Ends the event loop: with a code it ends the process with it; without one
  // it is the request the last closed window makes (the run handler may keep
  // the process running). Any thread.
  virtual void request_exit(std::optional<int> code) = 0;
  // Ends the event loop and starts the program again with its arguments. Any thread.
  virtual void request_restart() = 0;
  // The next reload of each window's current document starts the page in a
  // new web process (a document loaded later reloads as usual): asked for
  // at a change of profile, before the pages are told of it, so that nothing
  // the last profile's page held stays in the window's memory. Any thread.
  virtual void renew_pages_on_reload() = 0;
  // Runs `task` on the window thread. Any thread.
  virtual void post(std::function<void()> task) = 0;

  // Window thread.
  virtual std::expected<void, std::string> create_window(const WindowConfig& config, const WindowOptions& options) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual void show_window(std::string_view label) = 0;
  // The window's page has drawn its first frame: what the window kept over
  // its start in a new web process (renew_pages_on_reload) gives way to it.
  virtual void page_drawn(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  // nullopt follows the system.
  virtual void set_theme(std::string_view label, std::optional<WindowTheme> theme) = 0;
  // The theme a window shows: its own, else the system's dark preference.
  // None when there is no such window.
  virtual std::optional<WindowTheme> window_theme(std::string_view label) const = 0;
  // Whether the window is shown; none when there is no such window.
  virtual std::optional<bool> window_visible(std::string_view label) const = 0;
  // The colour behind the window's content and behind its web view's page.
  virtual std::expected<void, std::string> set_background(std::string_view label, Rgba color) = 0;

  // The native dialogs, shown on the window thread and awaited from workers.
  virtual Dialogs& dialogs() = 0;

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// The four handlers and the rest of what the shell is built from.
struct ShellConfig {
  AppContext context;
  std::vector<std::string> arguments;  // the program's arguments, program path first (restart, hand-over)
  // Set-up hook: once, on the window thread, before any command is served.
  // A failure ends the program with exit code 1.
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  // Window events, every window.
  std::function<void(AppHandle&, const WindowEvent&)> on_window_event;
  // The application's own commands (every name without "plugin:").
  std::function<void(AppHandle&, InvokeRequest, Responder)> on_invoke;
  // Event-loop events.
  std::function<void(AppHandle&, const RunEvent&)> on_run_event;
  // A second launch with the same identifier handed over its arguments and
  // working directory; the second process has ended.
  std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second_instance;
  // Once the event loop has ended, before the application's state objects
  // go: stops what still runs on them from other threads.
  std::function<void()> on_loop_ended;
  // Test programs only: let WebKitWebDriver drive the web views.
  bool allow_automation = false;
  // Test programs only: told of every command that reaches native code.
  std::function<void(const InvokeRequest&)> on_native_call;
  // Replaced in tests: the native dialogs.
  std::shared_ptr<Dialogs> dialogs;
};

// Builds the shell and runs its event loop until an exit with a code; answers
// that code. A second instance hands its arguments to the first and answers 0.
// Returns only after the loop ends; a restart re-executes /proc/self/exe and
// does not return.
int run_shell(ShellConfig config);

}  // namespace kestrova::desktop::window
