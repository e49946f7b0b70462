/*
 * Runs a desktop shell's callbacks with no real windows: one thread works through a queue of tasks
 * as the window thread, and windows are plain records in a list. Launches, closes, exits and
 * invocations are posted to that queue, whose tasks call the handlers in config_; set_theme is an
 * exception and calls its handler on the caller's thread. What the handlers do in return (events,
 * channel messages, an exit code) is recorded for a test to read or wait for. One mutex guards
 * these records and one condition variable announces changes, so handlers are called with the
 * mutex released. Call start() first, as it runs the setup handler.
 */
#include "headless_shell.hpp"

#include <algorithm>

#include "kestrova/base/json.hpp"
#include "window/bridge.hpp"

namespace kestrova::testing {

// The thread starts inside the initializer list and uses the mutex, the condition variable and the
// queue at once, so the class must declare thread_ after them.
HeadlessShell::HeadlessShell(window::ShellConfig config)
    : config_(std::move(config)), dialogs_(std::make_shared<window::ScriptedDialogs>()), thread_([this] { loop(); }) {}

HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A task may be blocked in record() by hold_emits(); without this release the join below would
    // never return.
    emits_held_ = false;
  }
  changed_.notify_all();
  thread_.join();
  // Runs on the destroying thread, after the last task has finished.
  if (config_.on_loop_ended) config_.on_loop_ended();
}

void HeadlessShell::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // An empty queue here means stopping_ is set. Tasks still queued at destruction therefore
      // run before the thread ends.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so a task can post more tasks or read the shell's state.
    task();
  }
}

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Waiters with different conditions share changed_, so notify_one could wake one that has no use
  // for the news and leave the loop asleep.
  changed_.notify_all();
}

// Blocks until the work has run, which is why the task may capture locals by reference. Calling it
// from the window thread deadlocks: the task would queue behind the one that waits for it.
void HeadlessShell::on_window_thread(const std::function<void()>& work) {
  std::promise<void> done;
  post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Returns once setup and, if that succeeded, the ready event have been handled. A failed setup
// records exit code 1, sends no ready event and hands its error to the caller; without a setup
// handler the outcome counts as success.
std::expected<void, std::string> HeadlessShell::start() {
  std::expected<void, std::string> outcome;
  on_window_thread([&] {
    if (config_.setup) outcome = config_.setup(*this);
    if (!outcome) {
      end(1);
      return;
    }
    if (config_.on_run_event) config_.on_run_event(*this, window::RunEvent{window::RunEvent::Kind::ready, std::nullopt, nullptr});
  });
  return outcome;
}

// The first code stays: end(1) followed by end(0) leaves 1. The loop goes on running tasks
// afterwards; only the destructor stops it.
void HeadlessShell::end(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  changed_.notify_all();
}

std::optional<int> HeadlessShell::wait_exit(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool HeadlessShell::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_;
}

std::vector<std::optional<int>> HeadlessShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

void HeadlessShell::exit_requested(std::optional<int> code) {
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    exit_requests_.push_back(code);
  }
  bool prevent = false;
  if (config_.on_run_event) {
    config_.on_run_event(*this, window::RunEvent{window::RunEvent::Kind::exit_requested, code, &prevent});
  }
  // Only a request without a code can be prevented. With prevent set, an empty request leaves the
  // shell running, while request_exit(3) still ends with 3; an empty request that nobody prevents
  // ends with 0.
  if (prevent && !code) return;
  end(code.value_or(0));
}

void HeadlessShell::request_exit(std::optional<int> code) {
  post([this, code] { exit_requested(code); });
}

// Goes straight to end() with no exit_requested event, so no handler can prevent it. The flag is
// set before the code, so whoever wakes from wait_exit() already sees the restart.
void HeadlessShell::request_restart() {
  post([this] {
    {
      std::lock_guard lock(mutex_);
      restart_ = true;
    }
    end(0);
  });
}

void HeadlessShell::close_window(const std::string& label) {
  post([this, label] {
    bool prevent = false;
    if (config_.on_window_event) {
      window::WindowEvent event{label, window::WindowEvent::Kind::close_requested};
      event.prevent_close = &prevent;
      config_.on_window_event(*this, event);
    }
    if (prevent) return;
    bool none_left = false;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : windows_) {
        // The entry stays in the list, so windows() still shows what a closed window went through.
        if (w.config.label == label) w.closed = true;
      }
      none_left = std::none_of(windows_.begin(), windows_.end(), [](const Window& w) { return !w.closed; });
    }
    if (config_.on_window_event) config_.on_window_event(*this, window::WindowEvent{label, window::WindowEvent::Kind::destroyed});
    // Closing the last open window asks for an exit without a code, which the handler may prevent.
    // It comes after the destroyed event.
    if (none_left) exit_requested(std::nullopt);
  });
}

void HeadlessShell::second_launch(std::vector<std::string> arguments) {
  post([this, arguments = std::move(arguments)]() mutable {
    if (config_.on_second_instance) config_.on_second_instance(*this, std::move(arguments), "/");
  });
}

std::future<HeadlessShell::Answer> HeadlessShell::invoke(std::string command, nlohmann::json args, std::string window) {
  // Shared because std::function needs copyable callables and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  post([this, promise, request = window::InvokeRequest{std::move(command), std::move(args), std::move(window)}]() mutable {
    window::Responder responder([promise](bool ok, nlohmann::json value) {
      // Taken from the value as answered, before expand_written makes the form that tests compare.
      std::string text = base::json::to_string(value);
      promise->set_value(Answer{ok, base::json::expand_written(value), std::move(text)});
    });
    if (!config_.on_invoke) {
      responder.reject("Command " + request.command + " not found");
      return;
    }
    config_.on_invoke(*this, std::move(request), std::move(responder));
  });
  return answer;
}

void HeadlessShell::record(std::optional<std::string> window, std::string_view event, const nlohmann::json& payload) {
  {
    std::unique_lock lock(mutex_);
    ++emits_waiting_;
    // While emits are held, this blocks the emitting thread. If that is the window thread, later
    // tasks and on_window_thread() callers wait as well, until release_emits() or the destructor.
    changed_.wait(lock, [&] { return !emits_held_; });
    --emits_waiting_;
    events_.push_back(Event{std::move(window), std::string(event), payload});
  }
  changed_.notify_all();
}

void HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) { record(std::nullopt, event, payload); }

void HeadlessShell::emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) {
  record(std::string(window), event, payload);
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// The predicate runs under mutex_, so it must not call shell methods that lock it; it should look
// only at the list it is given.
bool HeadlessShell::wait_events(const std::function<bool(const std::vector<Event>&)>& done,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

void HeadlessShell::hold_emits() {
  std::lock_guard lock(mutex_);
  emits_held_ = true;
}

void HeadlessShell::release_emits() {
  {
    std::lock_guard lock(mutex_);
    emits_held_ = false;
  }
  changed_.notify_all();
}

int HeadlessShell::held_emits() const {
  std::lock_guard lock(mutex_);
  // Released threads may not have woken yet and still count in emits_waiting_, hence 0 as soon as
  // the hold is off. A new waiter is not announced through changed_, so a test has to poll this.
  return emits_held_ ? emits_waiting_ : 0;
}

std::vector<HeadlessShell::Window> HeadlessShell::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::expected<void, std::string> HeadlessShell::create_window(const desktop::WindowConfig& config,
                                                              const window::WindowOptions& options) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    // Labels are unique among open windows only. A closed window's label can be used again, which
    // is why the lookups below skip closed entries.
    if (w.config.label == config.label && !w.closed) return std::unexpected("窗口 " + config.label + " 已存在");
  }
  windows_.push_back(Window{config, options});
  return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return std::any_of(windows_.begin(), windows_.end(), [&](const Window& w) { return w.config.label == label && !w.closed; });
}

void HeadlessShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    if (w.config.label == label && !w.closed) ++w.shown;
  }
}

void HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    if (w.config.label == label && !w.closed) ++w.focused;
  }
}

void HeadlessShell::set_theme(std::string_view label, std::optional<desktop::WindowTheme> theme) {
  std::optional<desktop::WindowTheme> before, after;
  {
    std::lock_guard lock(mutex_);
    const auto system = system_dark_ ? desktop::WindowTheme::dark : desktop::WindowTheme::light;
    for (auto& w : windows_) {
      if (w.config.label != label || w.closed) continue;
      before = w.theme.value_or(system);
      w.theme = theme;
      after = w.theme.value_or(system);
    }
  }
  // Compares effective themes, not settings. With a dark system, going from unset to dark sends
  // nothing, while going from unset to light sends one event.
  if (before && after && *before != *after && config_.on_window_event) {
    window::WindowEvent event{std::string(label), window::WindowEvent::Kind::theme_changed};
    event.theme = *after;
    config_.on_window_event(*this, event);
  }
}

std::optional<desktop::WindowTheme> HeadlessShell::window_theme(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w.config.label == label && !w.closed) {
      return w.theme.value_or(system_dark_ ? desktop::WindowTheme::dark : desktop::WindowTheme::light);
    }
  }
  return std::nullopt;
}

std::optional<bool> HeadlessShell::window_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w.config.label == label && !w.closed) return w.shown > 0 || w.config.visible;
  }
  return std::nullopt;
}

std::expected<void, std::string> HeadlessShell::set_background(std::string_view label, desktop::Rgba color) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    if (w.config.label == label && !w.closed) {
      w.backgrounds.push_back(color);
      return {};
    }
  }
  return std::unexpected(std::string("window not found"));
}

void HeadlessShell::set_system_dark(bool dark) {
  on_window_thread([&] {
    std::vector<std::string> following;
    {
      std::lock_guard lock(mutex_);
      if (system_dark_ == dark) return;
      system_dark_ = dark;
      for (const auto& w : windows_) {
        // Windows with a theme of their own keep it, so they get no event.
        if (!w.closed && !w.theme) following.push_back(w.config.label);
      }
    }
    if (!config_.on_window_event) return;
    for (const auto& label : following) {
      window::WindowEvent event{label, window::WindowEvent::Kind::theme_changed};
      event.theme = dark ? desktop::WindowTheme::dark : desktop::WindowTheme::light;
      config_.on_window_event(*this, event);
    }
  });
}

// The label is not looked up, so the event goes out even for a window that was never created.
void HeadlessShell::set_focus(const std::string& label, bool focused) {
  on_window_thread([&] {
    if (!config_.on_window_event) return;
    window::WindowEvent event{label, window::WindowEvent::Kind::focused};
    event.focused = focused;
    config_.on_window_event(*this, event);
  });
}


// ---------------------------------------------------------------------------
// Channels.

// What one page channel received; its sends fail once the page has gone.
struct HeadlessShell::RecordedChannel final : window::Channel {
  explicit RecordedChannel(HeadlessShell& shell) : shell(shell) {}
  bool send(const nlohmann::json& message) override {
    {
      std::lock_guard lock(shell.mutex_);
      if (dropped) return false;
      messages.push_back(base::json::expand_written(message));
      texts.push_back(base::json::to_string(message));
    }
    shell.changed_.notify_all();
    return true;
  }
  void on_closed(std::function<void()> callback) override {
    bool now = false;
    {
      std::lock_guard lock(shell.mutex_);
      if (dropped) {
        now = true;
      } else {
        closed.push_back(std::move(callback));
      }
    }
    // Registering after the drop runs the callback at once, outside the lock, so that it can use
    // the channel or the shell.
    if (now) callback();
  }

  HeadlessShell& shell;
  std::vector<nlohmann::json> messages;       // under shell.mutex_
  std::vector<std::string> texts;             // under shell.mutex_: as the window writes them
  std::vector<std::function<void()>> closed;  // under shell.mutex_
  bool dropped = false;                       // under shell.mutex_
};

std::shared_ptr<window::Channel> HeadlessShell::channel(std::string_view, const nlohmann::json& argument) {
  auto id = window::channel_id(argument);
  if (!id) return nullptr;
  std::lock_guard lock(mutex_);
  // The same id gives the same channel, whichever window asks. A dropped one stays in the map: its
  // messages remain readable, but new sends through that id fail.
  auto& channel = channels_[*id];
  if (!channel) channel = std::make_shared<RecordedChannel>(*this);
  return channel;
}

std::vector<nlohmann::json> HeadlessShell::channel_messages(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto found = channels_.find(id);
  return found == channels_.end() ? std::vector<nlohmann::json>{} : found->second->messages;
}

std::vector<std::string> HeadlessShell::channel_texts(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto found = channels_.find(id);
  return found == channels_.end() ? std::vector<std::string>{} : found->second->texts;
}

bool HeadlessShell::wait_channel(std::uint64_t id, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto found = channels_.find(id);
    return found != channels_.end() && found->second->messages.size() >= count;
  });
}

void HeadlessShell::drop_channels() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, channel] : channels_) {
      channel->dropped = true;
      // Moved out under the lock and called after it, since a callback may lock mutex_ itself.
      // Clearing the list keeps a second drop from running them again.
      for (auto& callback : channel->closed) callbacks.push_back(std::move(callback));
      channel->closed.clear();
    }
  }
  for (auto& callback : callbacks) callback();
}

}  // namespace kestrova::testing
