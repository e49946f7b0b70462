#pragma once

// Locks and unlocks the default collection of the private Secret Service that
// tests/support/with-keyring starts, over D-Bus, so a test can meet a locked
// keyring. The lock is the service's own; the unlock takes the test password
// through the keyring daemon's password call, so no prompt is needed. While
// locked, a prompt the daemon starts finds no display and fails at once: an
// unlock through the service is refused, as with a user who cannot be asked.

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace kestrova::test_support::keyring_lock {

inline constexpr std::string_view kTestPassword = "kestrova-test-keyring";

namespace keyring_lock_detail {

inline GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

// Calls `method` and answers its reply (owned by the caller), or the error text in `failure`.
inline GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments,
                      const char* reply_type, std::string& failure) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus(), "org.freedesktop.secrets", path, interface, method, arguments,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error != nullptr) {
    failure = error->message;
    g_error_free(error);
  }
  return reply;
}

inline std::string default_collection(std::string& failure) {
  GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                         g_variant_new("(s)", "default"), "(o)", failure);
  if (reply == nullptr) return {};
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  if (out == "/") failure = "no default collection";
  return out == "/" ? std::string() : out;
}

}  // namespace keyring_lock_detail

// Makes every prompt the daemon starts from now on fail: the session bus
// starts the prompter with no display.
inline std::string prompts_cannot_show() {
  GVariantBuilder environment;
  g_variant_builder_init(&environment, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&environment, "{ss}", "DISPLAY", "");
  g_variant_builder_add(&environment, "{ss}", "WAYLAND_DISPLAY", "");
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      keyring_lock_detail::bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "UpdateActivationEnvironment", g_variant_new("(a{ss})", &environment), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, &error);
  if (error != nullptr) {
    std::string failure = error->message;
    g_error_free(error);
    return failure;
  }
  g_variant_unref(reply);
  return {};
}

// Locks the default collection; answers the failure, empty on success.
inline std::string lock_default() {
  std::string failure = prompts_cannot_show();
  if (!failure.empty()) return failure;
  const std::string collection = keyring_lock_detail::default_collection(failure);
  if (collection.empty()) return failure;
  const char* paths[] = {collection.c_str()};
  GVariant* reply = keyring_lock_detail::call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                              g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)", failure);
  if (reply == nullptr) return failure;
  g_variant_unref(reply);
  return {};
}

// Unlocks the default collection with the test password; answers the failure, empty on success.
inline std::string unlock_default() {
  std::string failure;
  const std::string collection = keyring_lock_detail::default_collection(failure);
  if (collection.empty()) return failure;
  GVariant* opened = keyring_lock_detail::call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                               "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                               "(vo)", failure);
  if (opened == nullptr) return failure;
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  const std::string session_path = session;
  g_variant_unref(output);
  g_variant_unref(opened);
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kTestPassword.data(), kTestPassword.size(), 1);
  GVariant* params = g_variant_new_array(G_VARIANT_TYPE_BYTE, nullptr, 0);
  GVariant* secret = g_variant_new("(o@ay@ays)", session_path.c_str(), params, value, "text/plain");
  GVariant* reply = keyring_lock_detail::call(
      "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), secret), nullptr, failure);
  if (reply == nullptr) return failure;
  g_variant_unref(reply);
  return {};
}

}  // namespace kestrova::test_support::keyring_lock
