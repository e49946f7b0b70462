#pragma once

// Desktop notifications through libnotify (the freedesktop notification
// server on the session bus). Every libnotify call runs on the activator
// thread, which owns a GLib main loop of its own: the server's ActionInvoked
// signals are delivered there, and a click on a notification's "default"
// action reaches `on_activated` with the key it was shown under.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform {

struct DesktopNotification {
  std::string key;            // ours; handed back on activation
  std::string summary;
  std::string body;           // plain text; escaped where the server reads markup
  std::string desktop_entry;  // the "desktop-entry" hint (the entry's name without ".desktop")
};

class NotificationServer {
 public:
  using Activated = std::function<void(const std::string& key)>;

  // Starts the activator thread and initialises libnotify there under
  // `app_name`. One server at a time per process (libnotify is global).
  static std::expected<std::unique_ptr<NotificationServer>, std::string> start(std::string app_name, Activated on_activated);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Notify with the hints "desktop-entry" and "suppress-sound" and the action
  // "default"; a key shown before is replaced. The error is the server's text.
  std::expected<void, std::string> show(const DesktopNotification& notification);
  // CloseNotification for a shown key, which is forgotten; an unknown key is no error.
  std::expected<void, std::string> close(const std::string& key);
  // Forgets a key without closing its notification (no activation for it follows).
  void forget(const std::string& key);
  // Whether the server answers GetServerInformation; the error is its text.
  std::expected<void, std::string> server_information();
  // Ends libnotify and the thread; later calls fail. Called by the destructor.
  void stop();

  struct Loop;

 private:
  explicit NotificationServer(std::shared_ptr<Loop> loop);
  std::shared_ptr<Loop> loop_;
};

}  // namespace kestrova::platform
