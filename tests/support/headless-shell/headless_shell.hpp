#pragma once

// The window shell without windows, for the desktop's tests: the same
// AppHandle as the GTK shell, a window thread of its own that runs posted
// work in order, and a record of what the desktop did through it (windows
// made, shown and focused, events emitted, exit and restart requests). The
// test plays the user: it invokes commands, closes the main window and
// starts second launches. Dialogs are scripted.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window/dialogs.hpp"
#include "window/shell.hpp"

namespace kestrova::testing {

namespace window = desktop::window;

class HeadlessShell final : public window::AppHandle {
 public:
  struct Window {
    desktop::WindowConfig config;
    window::WindowOptions options;
    int shown = 0;
    int focused = 0;
    bool closed = false;
    std::optional<desktop::WindowTheme> theme = {};  // none: follows the system
    std::vector<desktop::Rgba> backgrounds = {};  // every colour set, in order
  };
  struct Event {
    std::optional<std::string> window;  // none: to the whole application
    std::string name;
    nlohmann::json payload;
  };
  // What the page would get: the value as it reads the text (every record
  // that travels as its written text read back), and the text itself.
  struct Answer {
    bool ok = false;
    nlohmann::json value;
    std::string text;
  };

  explicit HeadlessShell(window::ShellConfig config);
  ~HeadlessShell() override;

  // Runs the set-up hook on the window thread, then the ready event; answers
  // the hook's outcome. A failed set-up ends the loop with code 1.
  std::expected<void, std::string> start();

  // The code the loop ended with, once an exit with a code (or a restart, or a
  // failed set-up) ended it; none when `limit` passes first.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) const;
  std::optional<int> exit_code() const;
  bool restart_requested() const;
  // Every exit request in order: its code, none for a closed last window.
  std::vector<std::optional<int>> exit_requests() const;

  // On the window thread: the close request of `label` as the GTK shell makes
  // it (the window-event handler may keep the window), then, the window gone
  // and no other left, the exit request without a code.
  void close_window(const std::string& label);
  // A second launch with the same identifier handed over its arguments.
  void second_launch(std::vector<std::string> arguments);
  // A command from the page of `window`, through the command handler.
  std::future<Answer> invoke(std::string command, nlohmann::json args = nlohmann::json::object(),
                             std::string window = "main");

  // Runs `work` on the window thread and waits for it.
  void on_window_thread(const std::function<void()>& work);

  std::vector<Event> events() const;
  // Waits until `done` holds on the events recorded so far.
  bool wait_events(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds limit) const;
  // While held, every emit blocks its caller (a slow front end).
  void hold_emits();
  void release_emits();
  // Emits waiting for the release right now.
  int held_emits() const;

  // The messages sent on channel `id` so far, in order; as values, and as
  // the texts the page reads (members in the order they were written).
  std::vector<nlohmann::json> channel_messages(std::uint64_t id) const;
  std::vector<std::string> channel_texts(std::uint64_t id) const;
  // Waits until channel `id` holds at least `count` messages.
  bool wait_channel(std::uint64_t id, std::size_t count, std::chrono::milliseconds limit) const;
  // The page went away (a reload): every channel's sends fail from now on and
  // their closed callbacks run.
  void drop_channels();

  std::vector<Window> windows() const;
  // On the window thread: the system's dark preference changes; every window
  // that follows the system gets the theme event.
  void set_system_dark(bool dark);
  // A window gains or loses the focus (the focus event on the window thread).
  void set_focus(const std::string& label, bool focused);
  window::ScriptedDialogs& scripted_dialogs() { return *dialogs_; }

  // AppHandle
  const desktop::AppContext& context() const override { return config_.context; }
  const std::string& identifier() const override { return config_.context.config.identifier; }
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override;
  // A recorded channel per page channel id ({"__kestrovaChannel": id}); none
  // for any other argument.
  std::shared_ptr<window::Channel> channel(std::string_view window, const nlohmann::json& argument) override;
  void request_exit(std::optional<int> code) override;
  void request_restart() override;
  // No page, so no web process to start again.
  void renew_pages_on_reload() override {}
  void post(std::function<void()> task) override;
  std::expected<void, std::string> create_window(const desktop::WindowConfig& config,
                                                 const window::WindowOptions& options) override;
  bool has_window(std::string_view label) const override;
  void show_window(std::string_view label) override;
  // No page, so nothing kept over one.
  void page_drawn(std::string_view) override {}
  void focus_window(std::string_view label) override;
  void set_theme(std::string_view label, std::optional<desktop::WindowTheme> theme) override;
  std::optional<desktop::WindowTheme> window_theme(std::string_view label) const override;
  std::optional<bool> window_visible(std::string_view label) const override;
  std::expected<void, std::string> set_background(std::string_view label, desktop::Rgba color) override;
  window::Dialogs& dialogs() override { return *dialogs_; }

 private:
  void loop();
  void exit_requested(std::optional<int> code);
  void end(int code);
  void record(std::optional<std::string> window, std::string_view event, const nlohmann::json& payload);

  window::ShellConfig config_;
  std::shared_ptr<window::ScriptedDialogs> dialogs_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::optional<int> exit_code_;
  bool restart_ = false;
  std::vector<std::optional<int>> exit_requests_;
  std::vector<Event> events_;
  bool emits_held_ = false;
  int emits_waiting_ = 0;
  std::vector<Window> windows_;  // under mutex_; changed on the window thread
  bool system_dark_ = false;     // under mutex_
  struct RecordedChannel;
  std::map<std::uint64_t, std::shared_ptr<RecordedChannel>> channels_;  // under mutex_
  std::thread thread_;
};

}  // namespace kestrova::testing
