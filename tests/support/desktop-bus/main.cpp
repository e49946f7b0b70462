// Fixture services of the desktop session bus, for the tests of opening
// files and of notifications: a notification server
// (org.freedesktop.Notifications) or a file manager
// (org.freedesktop.FileManager1) of our own, on the bus that
// DBUS_SESSION_BUS_ADDRESS names. Each call it receives is appended to the
// record file as one JSON line; "ready" is printed once the name is owned.
//
//   kestrova-desktop-bus notifications RECORD [--no-markup]
//   kestrova-desktop-bus file-manager RECORD
//
// The notification server also answers org.kestrova.FixtureControl.Invoke(u
// id, s action, u clicks), which emits ActionInvoked for that notification
// `clicks` times in a row, as that many quick clicks on it would.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// GDBus checks each incoming call against these signatures before passing it on, so the
// g_variant_get format strings in fixture_call must change together with them. The control
// interface sits in the same node and is therefore registered on the same object path as the
// notification interface.
const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.kestrova.FixtureControl">
    <method name="Invoke"><arg direction="in" type="u"/><arg direction="in" type="s"/><arg direction="in" type="u"/></method>
  </interface>
</node>)";

// The three methods share one signature, which lets fixture_call handle them in a single branch
// that tells them apart only by the recorded name.
const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg direction="in" type="as"/><arg direction="in" type="s"/></method>
    <method name="ShowItems"><arg direction="in" type="as"/><arg direction="in" type="s"/></method>
    <method name="ShowItemProperties"><arg direction="in" type="as"/><arg direction="in" type="s"/></method>
  </interface>
</node>)";

// One instance lives in main for the whole run and reaches the callbacks as their user data. The
// first two members are filled by position in main, so their order matters.
struct Fixture {
  std::string mode;
  std::string record;
  bool markup = true;
  guint32 next_id = 0;
  GMainLoop* loop = nullptr;
};

// The file is opened, appended to and closed on each call, and fixture_call records before it
// replies, so a line is already in the file when the caller gets its answer. dump() escapes line
// breaks inside strings, which keeps each record on one line.
void fixture_record(const Fixture& fixture, const nlohmann::json& line) {
  std::ofstream out(fixture.record, std::ios::app);
  out << line.dump() << '\n';
}

// "&s" lends a pointer into the list instead of allocating, so nothing is freed here; the JSON
// array takes its own copy. Order is kept, and an empty list gives [].
nlohmann::json fixture_strings(GVariant* list) {
  nlohmann::json out = nlohmann::json::array();
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.push_back(text);
  return out;
}

// Serves every registered interface, choosing by interface first and then by method name. Each
// path must answer the invocation exactly once, because answering gives up the handler's hold on
// it.
void fixture_call(GDBusConnection* connection, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& fixture = *static_cast<Fixture*>(data);
  const std::string name = method;
  if (std::strcmp(interface, "org.freedesktop.FileManager1") == 0) {
    GVariant* uris = g_variant_get_child_value(parameters, 0);
    fixture_record(fixture, {{"method", name}, {"uris", fixture_strings(uris)}});
    g_variant_unref(uris);
    // A null value is sent as the empty tuple, which fits methods declared without out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&caps, "s", "actions");
    g_variant_builder_add(&caps, "s", "body");
    // With --no-markup this capability is left out, so a client that asks first sees a server that
    // takes plain bodies only.
    if (fixture.markup) g_variant_builder_add(&caps, "s", "body-markup");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    return;
  }
  if (name == "GetServerInformation") {
    fixture_record(fixture, {{"method", name}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "kestrova-fixture", "kestrova", "1", "1.2"));
    return;
  }
  if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // The "&s" strings are borrowed from the parameters, while the "@" values are new references
    // that must be released below. The icon and the timeout are unpacked but not recorded.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    nlohmann::json hint_values = nlohmann::json::object();
    GVariantIter iter;
    g_variant_iter_init(&iter, hints);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        hint_values[key] = g_variant_get_string(value, nullptr);
      } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        hint_values[key] = static_cast<bool>(g_variant_get_boolean(value));
      } else {
        // Other types are recorded by type string, not by value: a byte hint becomes "y".
        hint_values[key] = g_variant_get_type_string(value);
      }
      // The iterator hands out a new reference to each value, unlike the borrowed key.
      g_variant_unref(value);
    }
    // Zero asks for a new notification. Two new ones get 1 and 2; a call replacing 2 answers 2 and
    // leaves the counter alone, so the next new one gets 3.
    const guint32 id = replaces != 0 ? replaces : ++fixture.next_id;
    fixture_record(fixture, {{"method", name},
                             {"id", id},
                             {"app_name", app},
                             {"summary", summary},
                             {"body", body},
                             {"actions", fixture_strings(actions)},
                             {"hints", hint_values}});
    g_variant_unref(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    return;
  }
  if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    fixture_record(fixture, {{"method", name}, {"id", id}});
    // The signal goes out before the reply, and for any id, even one that Notify never returned.
    g_dbus_connection_emit_signal(connection, nullptr, path, "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "Invoke") {
    guint32 id = 0;
    const gchar* action = nullptr;
    guint32 clicks = 0;
    g_variant_get(parameters, "(u&su)", &id, &action, &clicks);
    // Each emission consumes its floating variant, so a new one is built per round. All signals
    // precede the reply, and zero clicks emits none.
    for (guint32 i = 0; i < clicks; ++i) {
      g_dbus_connection_emit_signal(connection, nullptr, path, "org.freedesktop.Notifications", "ActionInvoked",
                                    g_variant_new("(us)", id, action), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
}

const GDBusInterfaceVTable kFixtureVtable = {fixture_call, nullptr, nullptr, {nullptr}};

// Runs once the bus connection exists but before the name is requested, so the objects are in
// place when clients see the name owned.
void fixture_bus_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
  auto& fixture = *static_cast<Fixture*>(data);
  const bool notifications = fixture.mode == "notifications";
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(notifications ? kNotificationsXml : kFileManagerXml, nullptr);
  const char* path = notifications ? "/org/freedesktop/Notifications" : "/org/freedesktop/FileManager1";
  for (GDBusInterfaceInfo** interface = node->interfaces; *interface != nullptr; ++interface) {
    g_dbus_connection_register_object(connection, path, *interface, &kFixtureVtable, data, nullptr, nullptr);
  }
  // Each registration holds its own reference to its interface description, so the node can go.
  g_dbus_node_info_unref(node);
}

void fixture_name_acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a waiting test would not see the line.
  std::fflush(stdout);
}

// Also called when the bus cannot be reached at all. Quitting the loop lets main clean up and
// return 1.
void fixture_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  std::fprintf(stderr, "kestrova-desktop-bus: the name could not be owned\n");
  g_main_loop_quit(static_cast<Fixture*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kestrova-desktop-bus notifications|file-manager RECORD [--no-markup]\n");
    return 2;
  }
  Fixture fixture{argv[1], argv[2]};
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-markup") == 0) fixture.markup = false;
  }
  // Any mode other than "notifications" selects the file manager, matching the choice in
  // fixture_bus_acquired.
  const char* name = fixture.mode == "notifications" ? "org.freedesktop.Notifications" : "org.freedesktop.FileManager1";
  fixture.loop = g_main_loop_new(nullptr, FALSE);
  // Without queueing, a name already taken leads straight to fixture_name_lost instead of a silent
  // wait. The callbacks run from the main loop, so the loop must be stored in the fixture first.
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, fixture_bus_acquired,
                                     fixture_name_acquired, fixture_name_lost, &fixture, nullptr);
  g_main_loop_run(fixture.loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(fixture.loop);
  // The loop ends only through fixture_name_lost, so getting here means failure.
  return 1;
}
