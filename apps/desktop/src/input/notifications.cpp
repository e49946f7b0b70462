/*
 * Delivers the notifications waiting in a profile's store as desktop toasts and passes a click on
 * one back to the front end. start_service puts one Notifications object in the application state;
 * refresh then binds a task to the active runtime, which runs deliver on a worker after each
 * change or time-out. A pass needs a visibility report for the current scope, and writes the
 * outcome of each notification it settles back to the store. Activations take the other way: they
 * are queued, announced by an event and fetched with notification_take_activation.
 */
#include "input/notifications.hpp"

#include <boost/asio/awaitable.hpp>

#include <limits>
#include <variant>

#include "commands/result_records.hpp"
#include "kestrova/base/async/broadcast.hpp"
#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/notifications.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/events.hpp"
#include "shell/host.hpp"

namespace kestrova::desktop::input::notifications {

namespace {

// The answer of notification_status.
struct NotificationRegistration {
  // Either why the registration failed or, once registered, the latest delivery failure; null when
  // there is none.
  std::optional<std::string> error;
  // Stays null when the registration failed, which is how the two kinds of error can be told
  // apart.
  std::optional<std::string> app_id;
};

}  // namespace

}  // namespace kestrova::desktop::input::notifications

// Keys in this order, a missing value written null.
template <>
struct kestrova::base::json::Describe<kestrova::desktop::input::notifications::NotificationRegistration> {
  using T = kestrova::desktop::input::notifications::NotificationRegistration;
  static constexpr std::string_view name = "NotificationRegistration";
  static constexpr auto fields = std::tuple{
      field("error", &T::error),
      field("app_id", &T::app_id),
  };
};

namespace kestrova::desktop::input::notifications {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kServiceMissing = "通知服务尚未就绪，请稍候再试。";
// The argument after this one is the notification's id.
constexpr std::string_view kActivationArgument = "--notification-activation";

using RevisionReceiver = base::Broadcast<std::uint64_t>::Receiver;

// The difference now - created, held at the end of the range it overflows. With now = 1 and the
// smallest possible created, the true age does not fit, so the largest value is returned and the
// notification counts as old instead of wrapping to a negative, fresh age.
std::int64_t notifications_age(std::int64_t now, std::int64_t created) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, created, &age)) {
    return created < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return age;
}

// Questions have a switch of their own and are also held back while their thread is watched;
// everything else follows the turn mode, where "away" shows a toast unless the thread is watched
// and "always" shows it even then.
bool notifications_suppressed(const core::DesktopNotification& notification, const core::GeneralSettings& settings,
                              bool watched) {
  if (notification.kind == core::kQuestionNotification) return watched || !settings.question_notifications;
  switch (settings.turn_notifications) {
    case core::NotificationMode::never:
      return true;
    case core::NotificationMode::away:
      return watched;
    case core::NotificationMode::always:
      return false;
  }
  // Reached by a value outside the three modes, which is treated like "always".
  return false;
}

// Records a delivery state for one id and turns a store error into text. `error` is passed along
// with "failed"; the other states leave it empty.
std::expected<void, std::string> notifications_mark(core::Store& store, const std::string& id, std::string_view delivery,
                                                    const std::optional<std::string>& error = std::nullopt) {
  auto written = core::notifications::set_delivery(store, id, delivery, error);
  if (!written) return std::unexpected(written.error().display());
  return {};
}

// One delivery pass, run while the store is held. It first settles the toasts already handed over
// (failures reported since the last pass, toasts whose notification no longer applies), then goes
// through the pending ids. The first store error or failed hide ends the pass, and the ids after
// it are not touched; a toast that cannot be shown is recorded as failed and the pass goes on.
std::expected<void, std::string> notifications_pass(Notifications& notifications, core::Store& store,
                                                    const NotificationVisibility& visibility,
                                                    const core::GeneralSettings& settings, bool attending) {
  const auto& toasts = notifications.toasts();
  if (toasts) {
    // Failures arrive after show() has returned, so a notification marked "submitted" by an
    // earlier pass can still become "failed" here.
    for (const auto& failure : toasts->take_failures()) {
      if (auto marked = notifications_mark(store, failure.id, "failed", failure.message); !marked) return marked;
    }
    for (const auto& id : toasts->shown_ids()) {
      auto composed = core::notifications::compose_notification(store, id);
      // compose_notification has three outcomes: an error, nothing (no longer to be shown), or the
      // notification. The last one keeps its toast.
      if (composed && *composed) continue;
      if (auto hidden = toasts->hide(id); !hidden) return hidden;
      // The toast is hidden on a compose error as well, but the record is not marked "expired",
      // because nothing is known about its state.
      if (!composed) return std::unexpected(composed.error().display());
      if (auto marked = notifications_mark(store, id, "expired"); !marked) return marked;
    }
  }
  auto pending = core::notifications::pending_ids(store);
  if (!pending) return std::unexpected(pending.error().display());
  for (const auto& id : *pending) {
    auto composed = core::notifications::compose_notification(store, id);
    if (!composed) return std::unexpected(composed.error().display());
    // Nothing left to show, so the id is settled here without a toast.
    if (!*composed) {
      if (auto marked = notifications_mark(store, id, "expired"); !marked) return marked;
      continue;
    }
    const core::DesktopNotification& notification = **composed;
    bool watched = false;
    // A visible thread counts as watched just while the main window has the focus; a thread on
    // screen behind another program still gets its toast.
    if (attending) {
      for (const auto& thread : visibility.visible) watched = watched || thread == notification.thread_id;
    }
    const bool suppressed = notifications_suppressed(notification, settings, watched);
    const auto& clock = notifications.timings().clock;
    // The clock is read anew for each notification, since showing the ones before it takes time. A
    // clock before 1970 is raised to 0.
    const std::int64_t now = std::max<std::int64_t>(clock ? clock() : base::now_ms(), 0);
    // Equal to age <= kFreshForMs: an age of exactly kFreshForMs is still fresh. A creation time
    // in the future gives a negative age and is fresh too.
    const bool fresh = notifications_age(now, notification.created_at) < kFreshForMs + 1;
    // Age is judged before suppression, so an old notification of a watched thread is recorded as
    // "expired" and not as "suppressed".
    if (!fresh) {
      if (auto marked = notifications_mark(store, id, "expired"); !marked) return marked;
      continue;
    }
    if (suppressed) {
      if (auto marked = notifications_mark(store, id, "suppressed"); !marked) return marked;
      continue;
    }
    // Within the sound gap a toast is still shown, but silently, so a burst of notifications makes
    // one sound.
    const core::NotificationSound sound =
        notifications.sound_recent() ? core::NotificationSound::none : settings.notification_sound;
    // Whether there was a failure is told by the optional being set and not by its text, so an
    // empty message still counts as a failure.
    std::optional<std::string> failure;
    if (!toasts) {
      // Without toasts the pending notifications are not kept for later: each fresh, unsuppressed
      // one is recorded as failed with the registration error.
      failure = notifications.registration_error().value_or("");
    } else if (auto shown = toasts->show(notification, sound); !shown) {
      failure = std::move(shown.error());
    } else {
      notifications.set_last_error(std::nullopt);
      // A silent toast does not start the gap again; otherwise a steady stream of toasts would
      // keep the sound off for good.
      if (sound != core::NotificationSound::none) notifications.mark_sound();
    }
    if (failure) {
      notifications.set_last_error(failure);
      if (auto marked = notifications_mark(store, id, "failed", failure); !marked) return marked;
    } else if (auto marked = notifications_mark(store, id, "submitted"); !marked) {
      return marked;
    }
  }
  return {};
}

// The delivery loop of one runtime. It holds the runtime weakly, so that it does not keep a closed
// profile alive, and ends by itself when the channel closes, the scope changes, a switch begins or
// the runtime is replaced.
asio::awaitable<void> notifications_task(window::AppHandle& app, std::string scope,
                                         std::weak_ptr<runtime::ProfileRuntime> bound, RevisionReceiver receiver) {
  auto notifications = app.state<Notifications>();
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!notifications || !desktop) co_return;
  const auto interval = notifications->timings().interval;
  // The first pass runs without waiting, so notifications that were pending before the task
  // started do not need a new change to be delivered.
  for (bool first = true;; first = false) {
    if (!first) {
      // Just a closed channel ends the task. A change and a time-out both lead to a pass; the
      // time-out also picks up what no change announces, such as toast failures and notifications
      // growing old.
      auto message = co_await base::with_timeout(receiver.recv(), interval);
      if (message && std::holds_alternative<base::Closed>(*message)) co_return;
    }
    auto profiles = app.state<runtime::RuntimeProfiles>();
    // Checked again after every wait, because the profile may have been switched meanwhile. A
    // later refresh starts the task of the new runtime.
    if (!profiles || profiles->scope() != scope || profiles->is_switching()) co_return;
    // The lease is taken on the worker, so it is held only while the pass
    // runs, never while the pass waits for a free worker.
    enum class Pass { done, ended };
    std::optional<std::string> failure;
    const Pass pass = co_await desktop->workers().run_blocking([&] {
      auto lease = profiles->lease();
      if (!lease) return Pass::ended;
      auto runtime = bound.lock();
      // Compared by identity: a runtime opened again under the same scope is another object with
      // its own task, and two tasks must not deliver for it.
      if (!runtime || lease->shared_runtime().get() != runtime.get()) return Pass::ended;
      if (auto passed = deliver(*notifications, app, *runtime); !passed) failure = std::move(passed.error());
      return Pass::done;
    });
    if (pass == Pass::ended) co_return;
    // A failed pass does not end the loop; its text is kept for notification_status and the next
    // pass tries again.
    if (failure) notifications->set_last_error(std::move(failure));
  }
}

// Null until start_service has put the service in place, so callers check it.
std::shared_ptr<Notifications> notifications_of(const window::AppHandle& app) { return app.state<Notifications>(); }

shell::CommandAnswer notifications_error(std::string text) {
  return std::unexpected(shell::command_error_from_string(std::move(text)));
}

}  // namespace

// Sets either toasts_ or registration_error_. The commands read registration_error() without a
// check when toasts() is empty, so a successful backend must hold a pointer that is not null.
Notifications::Notifications(std::expected<std::shared_ptr<toasts::Toasts>, std::string> backend, NotificationTimings timings)
    : timings_(timings) {
  if (backend) {
    toasts_ = std::move(*backend);
  } else {
    registration_error_ = std::move(backend.error());
  }
}

// Answers a copy, so a pass works with one report from start to end even if the front end sends a
// new one meanwhile.
NotificationVisibility Notifications::visibility() const {
  std::lock_guard lock(visibility_mutex_);
  return visibility_;
}

void Notifications::set_visibility(NotificationVisibility visibility) {
  std::lock_guard lock(visibility_mutex_);
  visibility_ = std::move(visibility);
}

std::optional<std::string> Notifications::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

void Notifications::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(text);
}

void Notifications::push_activation(std::string id) {
  std::lock_guard lock(activations_mutex_);
  // A full queue drops its oldest id, so the latest click is kept when the front end does not
  // fetch.
  if (activations_.size() >= kMaxActivations) activations_.pop_front();
  activations_.push_back(std::move(id));
}

// Oldest first; each id is handed out once.
std::optional<std::string> Notifications::take_activation() {
  std::lock_guard lock(activations_mutex_);
  if (activations_.empty()) return std::nullopt;
  std::string id = std::move(activations_.front());
  activations_.pop_front();
  return id;
}

// Refuses the same id again within activation_gap. A refused repeat does not move the remembered
// time, so the gap counts from the accepted one. One id is remembered: A, B, A in quick succession
// are all accepted.
bool Notifications::accept_activation(const std::string& id) {
  std::lock_guard lock(last_activation_mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (last_activation_ && last_activation_->first == id &&
      std::chrono::duration_cast<std::chrono::seconds>(now - last_activation_->second) < timings_.activation_gap) {
    return false;
  }
  last_activation_ = std::make_pair(id, now);
  return true;
}

// False until a first sound was marked; the elapsed time is cut to whole seconds as in
// accept_activation.
bool Notifications::sound_recent() const {
  std::lock_guard lock(sound_mutex_);
  return last_sound_ &&
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *last_sound_) < timings_.sound_gap;
}

void Notifications::mark_sound() {
  std::lock_guard lock(sound_mutex_);
  last_sound_ = std::chrono::steady_clock::now();
}

bool Notifications::main_focused() const {
  std::lock_guard lock(focus_mutex_);
  return main_focused_;
}

void Notifications::set_main_focused(bool focused) {
  std::lock_guard lock(focus_mutex_);
  main_focused_ = focused;
}

// Builds the toast environment, registers the application and manages the service. An injected
// environment is used alone; otherwise the host's functions fill it. A failed registration still
// yields a service, which keeps the error for the commands to report.
void start_service(window::AppHandle& app, const std::filesystem::path& data_dir) {
  toasts::ToastEnvironment environment;
  if (auto injected = app.state<toasts::ToastEnvironment>()) {
    environment = *injected;
  } else if (auto host = app.state<shell::DesktopHost>()) {
    environment.variable = host->variable;
    // A missing host function is treated like a failing one: the field keeps its default.
    if (auto executable = host->executable ? host->executable() : std::expected<std::filesystem::path, std::string>(
                                                                      std::unexpected(std::string())))
      environment.executable = *executable;
    if (auto local = host->local_data ? host->local_data() : std::expected<std::filesystem::path, std::string>(
                                                                 std::unexpected(std::string())))
      environment.applications = *local / "applications";
    if (host->variable) {
      if (auto folder = platform::RegistryStore::default_folder(host->variable)) {
        environment.registry = std::make_shared<platform::RegistryStore>(*folder);
      }
    }
  }
  auto timings = app.state<NotificationTimings>();
  auto registered = toasts::register_app_id(app.identifier(), data_dir, std::move(environment));
  // Managed before init, which reads the service back from the application state.
  app.manage(std::make_shared<Notifications>(std::move(registered), timings ? *timings : NotificationTimings{}));
  init(*notifications_of(app), app);
}

void init(Notifications& notifications, window::AppHandle& app) {
  if (!notifications.toasts()) return;
  // The callback captures `app` by reference, so `app` must outlive it, and it looks the service
  // up at each activation instead of keeping it alive.
  auto attached = notifications.toasts()->attach([&app](const std::string& id) {
    if (auto managed = notifications_of(app)) handle_activation(*managed, app, id);
  });
  if (!attached) notifications.set_last_error(std::move(attached.error()));
}

// Binds the delivery to `runtime`, to be called when a runtime becomes active. It clears the
// toasts on screen, forgets the visibility report and spawns a new task; the task before it ends
// on its own checks.
void refresh(window::AppHandle& app, std::shared_ptr<runtime::ProfileRuntime> runtime) {
  auto notifications = notifications_of(app);
  auto profiles = app.state<runtime::RuntimeProfiles>();
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!notifications || !profiles || !desktop || !runtime) return;
  // 1.
  if (const auto& toasts = notifications->toasts()) {
    auto cleared = toasts->clear();
    notifications->set_last_error(cleared ? std::nullopt : std::optional<std::string>(std::move(cleared.error())));
  }
  // 2.
  const std::string scope = profiles->scope();
  // `reported` is false, so deliver holds everything back until the front end has told which
  // threads are visible in this scope.
  notifications->set_visibility({scope, {}, false});
  // 3.
  auto receiver = runtime::subscribe_changes(*runtime);
  // The subscription was made before the spawn, so a change that comes before the task first runs
  // is not missed.
  desktop->spawn(notifications_task(app, scope, runtime, std::move(receiver)));
}

std::expected<void, std::string> deliver(Notifications& notifications, window::AppHandle& app,
                                         runtime::ProfileRuntime& runtime) {
  // 1.
  const NotificationVisibility visibility = notifications.visibility();
  auto profiles = app.state<runtime::RuntimeProfiles>();
  // Success without touching the store: the notifications stay pending. The scope comparison keeps
  // a report made for one profile from being applied to the next.
  if (!visibility.reported || !profiles || visibility.scope != profiles->scope()) return {};
  // 2. The main window's focus as its last focus event told; a minimised
  // window has lost the focus.
  const bool attending = notifications.main_focused();
  // 3.
  auto settings = runtime::general_settings::load(runtime);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // 4-7.
  return runtime.with_store(
      [&](core::Store& store) { return notifications_pass(notifications, store, visibility, *settings, attending); });
}

// The shared path of clicked toasts and launch arguments. The id is checked and repeats are
// dropped, then it is queued before the event goes out, so that a front end which answers the
// event by asking for the activation finds it.
void handle_activation(Notifications& notifications, window::AppHandle& app, std::string_view id) {
  // 1-2.
  if (!base::parse_uuid(id)) return;
  if (!notifications.accept_activation(std::string(id))) return;
  // 3-4.
  notifications.push_activation(std::string(id));
  // 5. Window work happens on the window thread.
  app.post([&app] {
    // Checked when the posted work runs, since the window may have gone after the post.
    if (!app.has_window(kMainWindow)) return;
    app.show_window(kMainWindow);
    app.focus_window(kMainWindow);
  });
  // 6.
  shell::events::notification_activated(app);
}

void handle_launch_arguments(window::AppHandle& app, const std::vector<std::string>& arguments) {
  auto notifications = notifications_of(app);
  if (!notifications) return;
  // Stops one short of the end, since the argument needs a value after it; `i + 1 < size` also
  // holds for an empty list, where `size - 1` would wrap. The first match is the one used.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == kActivationArgument) {
      handle_activation(*notifications, app, arguments[i + 1]);
      return;
    }
  }
}

void on_window_event(window::AppHandle& app, const window::WindowEvent& event) {
  if (event.window != kMainWindow) return;
  auto notifications = notifications_of(app);
  if (!notifications) return;
  if (event.kind == window::WindowEvent::Kind::focused) notifications->set_main_focused(event.focused);
  // A destroyed window cannot be watched, so it is counted as unfocused without relying on a last
  // focus event.
  if (event.kind == window::WindowEvent::Kind::destroyed) notifications->set_main_focused(false);
}

void shutdown(window::AppHandle& app) {
  auto notifications = notifications_of(app);
  if (notifications && notifications->toasts()) notifications->toasts()->shutdown();
}

void register_notification_commands(shell::CommandRegistry& registry) {
  registry.add_sync("notification_status", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto notifications = notifications_of(call.app());
    if (!notifications) return notifications_error(std::string(kServiceMissing));
    NotificationRegistration status;
    if (!notifications->toasts()) {
      status.error = *notifications->registration_error();
    } else {
      status.error = notifications->toasts()->last_failure();
      // The failure reported by the toasts goes first; the service's own last error fills in when
      // there is none.
      if (!status.error) status.error = notifications->last_error();
      status.app_id = notifications->toasts()->app_id();
    }
    return base::json::to_written_value(status);
  });
  registry.add_worker("notification_preview", [](shell::CommandCall& call) -> std::expected<shell::WorkerJob, nlohmann::json> {
    auto sound = call.record<core::NotificationSound>("sound");
    if (!sound) return std::unexpected(std::move(sound.error()));
    auto notifications = notifications_of(call.app());
    // The job shares ownership of the service, and a missing service is answered from inside it. A
    // preview ignores the notification settings and does not count towards the sound gap.
    return [notifications, sound = *sound]() -> shell::CommandAnswer {
      if (!notifications) return notifications_error(std::string(kServiceMissing));
      if (!notifications->toasts()) return notifications_error(*notifications->registration_error());
      if (auto played = notifications->toasts()->play_sound(sound); !played) return notifications_error(played.error());
      return nlohmann::json(nullptr);
    };
  });
  registry.add_sync("notification_visibility", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto visible = call.texts("visible");
    if (!visible) return std::unexpected(std::move(visible.error()));
    auto notifications = notifications_of(call.app());
    if (!notifications) return notifications_error(std::string(kServiceMissing));
    // A list that is too long is refused whole, and the report before it stays in force.
    if (visible->size() > kMaxVisible) return notifications_error(std::string(kVisibleInvalid));
    auto profiles = call.app().state<runtime::RuntimeProfiles>();
    // The report is stamped with the scope of this moment, which deliver compares with the scope
    // it finds later.
    notifications->set_visibility({profiles ? profiles->scope() : std::string(), std::move(*visible), true});
    return nlohmann::json(nullptr);
  });
  registry.add_sync("notification_take_activation", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto notifications = notifications_of(call.app());
    if (!notifications) return notifications_error(std::string(kServiceMissing));
    // Taken off the queue before its target is looked up, so an id whose lookup fails is not
    // offered again. Null answers an empty queue.
    auto id = notifications->take_activation();
    if (!id) return nlohmann::json(nullptr);
    auto target = call.runtime().with_store([&](core::Store& store) { return core::notification_target(store, *id); });
    if (!target) return notifications_error(target.error().display());
    return base::json::to_written_value(
        commands::QuestionTarget{target->thread_id, target->workspace_id, target->question_id});
  });
}

}  // namespace kestrova::desktop::input::notifications
