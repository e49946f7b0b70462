/*
 * Shows and closes desktop notifications through libnotify on a thread of its own, and reports a
 * click on one through a callback on that thread. The public calls wrap their work in a closure,
 * which Loop::run queues on the thread's main context and waits for, so each blocks until its work
 * is done. The shown map keeps a reference per key, letting a later call close or release that
 * notification. Once stopped, the loop refuses further work.
 */
#include "kestrova/platform/desktop_notifications.hpp"

#include <libnotify/notify.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace kestrova::platform {

namespace {

constexpr std::string_view kNotifyStopped = "通知服务已停止";

// unique_ptr does not call its deleter on null, so wrapping an unset GError pointer is allowed.
struct NotifyErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using NotifyError = std::unique_ptr<GError, NotifyErrorFree>;

// Lives on the stack of Loop::run, which stays there until done is set.
struct NotifyJob {
  std::function<void()> work;
  std::promise<void> done;
};

gboolean notify_run_job(gpointer data) {
  auto* job = static_cast<NotifyJob*>(data);
  job->work();
  // This must stay the last use of job: once the promise is set, the waiting caller can return and
  // destroy it.
  job->done.set_value();
  return G_SOURCE_REMOVE;
}

gboolean notify_quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

bool notify_server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* it = caps; it != nullptr; it = it->next) {
    if (g_strcmp0(static_cast<const char*>(it->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

// Owned through a shared_ptr so that action callbacks can hold weak references to it. The mutex
// covers running; shown needs no lock because one thread alone touches it.
struct NotificationServer::Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  Activated on_activated;
  std::mutex mutex;  // guards `running` against a concurrent stop
  bool running = false;
  // Activator thread only.
  std::map<std::string, NotifyNotification*> shown;

  // Runs `work` on the activator thread and waits for it; false once stopped.
  bool run(std::function<void()> work) {
    NotifyJob job{std::move(work), {}};
    auto done = job.done.get_future();
    {
      std::lock_guard lock(mutex);
      // The check and the queueing share one lock with stop, so an accepted job is queued before
      // the quit. Jobs have default priority and the quit idle priority, so the job runs first and
      // the wait below ends. On the activator thread itself GLib runs the job at once, inside the
      // call.
      if (!running) return false;
      g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, notify_run_job, &job, nullptr);
    }
    // Waits outside the lock, so that other callers can queue work and stop can proceed meanwhile.
    done.wait();
    return true;
  }

  // Releases the reference without asking the server to close anything; an unknown key is ignored.
  void drop(const std::string& key) {
    auto it = shown.find(key);
    if (it == shown.end()) return;
    g_object_unref(it->second);
    shown.erase(it);
  }
};

namespace {

// The notification owns this data and Loop owns the notification, so a shared_ptr here would form
// a cycle that keeps both alive.
struct NotifyActionData {
  std::weak_ptr<NotificationServer::Loop> loop;
  std::string key;
};

void notify_on_action(NotifyNotification*, char*, gpointer data) {
  auto* action = static_cast<NotifyActionData*>(data);
  if (auto loop = action->loop.lock(); loop && loop->on_activated) loop->on_activated(action->key);
}

void notify_free_action(gpointer data) { delete static_cast<NotifyActionData*>(data); }

}  // namespace

NotificationServer::NotificationServer(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

// stop returns early on a second call, so it may be called before destruction. It joins the
// activator thread and so must not run on it, for example from the activation callback.
NotificationServer::~NotificationServer() { stop(); }

std::expected<std::unique_ptr<NotificationServer>, std::string> NotificationServer::start(std::string app_name,
                                                                                         Activated on_activated) {
  auto loop = std::make_shared<Loop>();
  loop->on_activated = std::move(on_activated);
  loop->context = g_main_context_new();
  loop->loop = g_main_loop_new(loop->context, FALSE);
  std::promise<bool> started;
  auto ready = started.get_future();
  // A raw pointer is enough, since the thread is joined before Loop is destroyed. The reference to
  // started holds because this function waits for the result.
  loop->thread = std::thread([raw = loop.get(), &started, app_name = std::move(app_name)] {
    // GDBus delivers signals to the context that is thread-default when a proxy is made, so this
    // comes before libnotify is used.
    g_main_context_push_thread_default(raw->context);
    const bool initialised = notify_init(app_name.c_str());
    started.set_value(initialised);
    if (initialised) {
      g_main_loop_run(raw->loop);
      // The references go before notify_uninit and on the thread that used them.
      for (auto& [key, notification] : raw->shown) g_object_unref(notification);
      raw->shown.clear();
      notify_uninit();
    }
    g_main_context_pop_thread_default(raw->context);
  });
  if (!ready.get()) {
    // The thread ends by itself after a failed init, but destroying a std::thread that was not
    // joined would terminate the process.
    loop->thread.join();
    g_main_loop_unref(loop->loop);
    g_main_context_unref(loop->context);
    return std::unexpected(std::string("无法初始化桌面通知"));
  }
  loop->running = true;
  return std::unique_ptr<NotificationServer>(new NotificationServer(std::move(loop)));
}

void NotificationServer::stop() {
  if (!loop_) return;
  {
    std::lock_guard lock(loop_->mutex);
    if (!loop_->running) return;
    loop_->running = false;
    // The quit goes through the loop's own context: a quit made before the
    // thread has entered its loop would be lost, and the join below would
    // wait for ever. A source is dispatched however late the loop starts.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(quit, notify_quit_loop, loop_->loop, nullptr);
    g_source_attach(quit, loop_->context);
    g_source_unref(quit);
  }
  // The thread uses the loop and context up to its end, so the join comes before their release.
  if (loop_->thread.joinable()) loop_->thread.join();
  g_main_loop_unref(loop_->loop);
  g_main_context_unref(loop_->context);
  loop_->loop = nullptr;
  loop_->context = nullptr;
}

std::expected<void, std::string> NotificationServer::show(const DesktopNotification& notification) {
  std::expected<void, std::string> outcome;
  std::weak_ptr<Loop> weak = loop_;
  const bool ran = loop_->run([&] {
    Loop& loop = *loop_;
    std::string body = notification.body;
    // Escaped just for servers that parse markup: these could take an ampersand in the body for
    // the start of an entity, while others would show the escape itself.
    if (notify_server_reads_markup()) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = escaped;
      g_free(escaped);
    }
    NotifyNotification* shown = notify_notification_new(notification.summary.c_str(), body.c_str(), nullptr);
    notify_notification_set_hint(shown, "desktop-entry", g_variant_new_string(notification.desktop_entry.c_str()));
    notify_notification_set_hint(shown, "suppress-sound", g_variant_new_boolean(TRUE));
    // Servers invoke the action named default when the notification itself is clicked. The
    // notification takes over the new data and frees it through notify_free_action.
    notify_notification_add_action(shown, "default", "打开", notify_on_action, new NotifyActionData{weak, notification.key},
                                   notify_free_action);
    GError* raw = nullptr;
    if (!notify_notification_show(shown, &raw)) {
      NotifyError error(raw);
      outcome = std::unexpected(std::string(error ? error->message : "Notify failed"));
      g_object_unref(shown);
      return;
    }
    // emplace leaves an existing key untouched, so the old entry has to go first. A failed show
    // returns above and keeps the earlier entry.
    loop.drop(notification.key);
    loop.shown.emplace(notification.key, shown);
  });
  if (!ran) return std::unexpected(std::string(kNotifyStopped));
  return outcome;
}

std::expected<void, std::string> NotificationServer::close(const std::string& key) {
  std::expected<void, std::string> outcome;
  const bool ran = loop_->run([&] {
    Loop& loop = *loop_;
    auto it = loop.shown.find(key);
    if (it == loop.shown.end()) return;
    GError* raw = nullptr;
    const bool closed = notify_notification_close(it->second, &raw);
    NotifyError error(raw);
    // Dropped even when closing failed, so a second close of this key finds nothing and succeeds.
    loop.drop(key);
    if (!closed) outcome = std::unexpected(std::string(error ? error->message : "CloseNotification failed"));
  });
  if (!ran) return std::unexpected(std::string(kNotifyStopped));
  return outcome;
}

void NotificationServer::forget(const std::string& key) {
  (void)loop_->run([&] { loop_->drop(key); });
}

std::expected<void, std::string> NotificationServer::server_information() {
  bool answered = false;
  const bool ran = loop_->run([&] {
    // Starting from null lets the g_free calls run whether or not the server answered.
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    answered = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
  });
  if (!ran) return std::unexpected(std::string(kNotifyStopped));
  if (!answered) return std::unexpected(std::string("通知服务没有应答"));
  return {};
}

}  // namespace kestrova::platform
