#pragma once

// The notification service: turns the store's pending notification rows
// into toasts. One task per active runtime wakes every second and at every
// store revision and runs a delivery pass: it writes each pending row
// "submitted", "suppressed", "expired" or "failed", withdraws toasts whose
// subject has gone, and lets a click on a toast bring the main window forward
// and tell the front end ("notification-activated") which conversation to
// open (`notification_take_activation`). Deliveries wait for the front end's
// first report of the conversations it shows after every refresh.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/toasts.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "shell/commands.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::input::notifications {

inline constexpr std::string_view kVisibleInvalid = "通知可见对话数量无效";
inline constexpr std::size_t kMaxActivations = 8;
inline constexpr std::size_t kMaxVisible = 2;
inline constexpr std::int64_t kFreshForMs = 300000;

struct NotificationVisibility {
  std::string scope;
  std::vector<std::string> visible;
  bool reported = false;
};

// The timings of the service; tests shorten them.
struct NotificationTimings {
  std::chrono::milliseconds interval{1000};
  std::chrono::seconds sound_gap{2};
  std::chrono::seconds activation_gap{2};
  // The wall clock in ms since the Unix epoch (base::now_ms when empty).
  std::function<std::int64_t()> clock;
};

class Notifications {
 public:
  // A registered toast layer, or the registration's failure.
  explicit Notifications(std::expected<std::shared_ptr<toasts::Toasts>, std::string> backend,
                         NotificationTimings timings = {});

  const std::shared_ptr<toasts::Toasts>& toasts() const { return toasts_; }
  const std::optional<std::string>& registration_error() const { return registration_error_; }
  const NotificationTimings& timings() const { return timings_; }

  NotificationVisibility visibility() const;
  void set_visibility(NotificationVisibility visibility);

  std::optional<std::string> last_error() const;
  void set_last_error(std::optional<std::string> text);

  // The activation queue, oldest first.
  void push_activation(std::string id);
  std::optional<std::string> take_activation();
  // Whether `id` was accepted less than the gap ago; else records it now.
  bool accept_activation(const std::string& id);

  // Less than the gap since the last sounded toast.
  bool sound_recent() const;
  void mark_sound();

  // Whether the main window last reported that it has the focus.
  bool main_focused() const;
  void set_main_focused(bool focused);

 private:
  std::shared_ptr<toasts::Toasts> toasts_;
  std::optional<std::string> registration_error_;
  NotificationTimings timings_;
  mutable std::mutex visibility_mutex_;
  NotificationVisibility visibility_;
  mutable std::mutex activations_mutex_;
  std::deque<std::string> activations_;
  mutable std::mutex last_activation_mutex_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_activation_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
  mutable std::mutex sound_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_sound_;
  mutable std::mutex focus_mutex_;
  bool main_focused_ = false;
};

// The start-up's steps: registers the toast identity of the application's
// identifier (assets under `data_dir`, the registry store and applications
// folder found through the DesktopHost), manages Notifications around the
// outcome and runs init. Timings and the environment may be injected as
// state (NotificationTimings, toasts::ToastEnvironment) by tests.
void start_service(window::AppHandle& app, const std::filesystem::path& data_dir);

// Attaches the toast layer (when registered); its error goes to last_error.
void init(Notifications& notifications, window::AppHandle& app);

// Withdraws every toast, forgets the visibility report and starts the
// notification task of `runtime`, which has just become active.
void refresh(window::AppHandle& app, std::shared_ptr<runtime::ProfileRuntime> runtime);

// One delivery pass over the runtime's pending rows.
std::expected<void, std::string> deliver(Notifications& notifications, window::AppHandle& app,
                                         runtime::ProfileRuntime& runtime);

// A click on a toast carrying `id`: queued (at most 8), the main window
// brought forward, "notification-activated" emitted. A text that is not a
// UUID, or a repeat within 2 s, is dropped.
void handle_activation(Notifications& notifications, window::AppHandle& app, std::string_view id);

// The value after the first "--notification-activation" that has one, if
// any, handed to handle_activation (a second launch, or the start-up's own
// command line).
void handle_launch_arguments(window::AppHandle& app, const std::vector<std::string>& arguments);

// Follows the main window's focus, for the "attending" test of a pass.
void on_window_event(window::AppHandle& app, const window::WindowEvent& event);

// The toast layer's exit: the activator stopped, a fixture's registration removed.
void shutdown(window::AppHandle& app);

// notification_status, notification_preview, notification_visibility,
// notification_take_activation.
void register_notification_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::input::notifications
