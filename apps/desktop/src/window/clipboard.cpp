#include "window/clipboard.hpp"

#include <gtk/gtk.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrova::desktop::window {

namespace {

// One answer that GTK gives on its thread and a worker waits for. Shared by
// both, so that an answer after the waiter gave up lands nowhere harmful.
template <class T>
struct ClipboardReply {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<T> value;

  void give(T given) {
    {
      std::lock_guard lock(mutex);
      if (value) return;
      value = std::move(given);
    }
    answered.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    answered.wait_for(lock, limit, [&] { return value.has_value(); });
    return value;
  }
};

using ClipboardTargets = std::vector<std::string>;
using ClipboardData = std::optional<std::string>;

void clipboard_on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
  std::unique_ptr<std::shared_ptr<ClipboardReply<ClipboardTargets>>> reply(
      static_cast<std::shared_ptr<ClipboardReply<ClipboardTargets>>*>(data));
  ClipboardTargets names;
  for (gint i = 0; atoms && i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    if (name) names.emplace_back(name);
    g_free(name);
  }
  (*reply)->give(std::move(names));
}

void clipboard_on_contents(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  std::unique_ptr<std::shared_ptr<ClipboardReply<ClipboardData>>> reply(
      static_cast<std::shared_ptr<ClipboardReply<ClipboardData>>*>(data));
  const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
  if (length < 0) {
    (*reply)->give(ClipboardData());
    return;
  }
  const guchar* bytes = gtk_selection_data_get_data(selection);
  (*reply)->give(ClipboardData(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))));
}

// ---------------------------------------------------------------------------
// A content read over an X connection of its own (ICCCM's selection
// conversion, with its transfer in parts, "INCR"): the size of every
// property is asked for before its bytes, so nothing over the most is read.

using XcbClock = std::chrono::steady_clock;

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

class XcbConnection {
 public:
  explicit XcbConnection(const std::string& display) : connection_(xcb_connect(display.c_str(), &screen_)) {}
  ~XcbConnection() { xcb_disconnect(connection_); }  // also ends the transfer the owner may be in
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  bool failed() const { return xcb_connection_has_error(connection_) != 0; }
  xcb_window_t root() const {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_ && it.rem > 0; ++i) xcb_screen_next(&it);
    return it.rem > 0 ? it.data->root : xcb_window_t{XCB_WINDOW_NONE};
  }

 private:
  int screen_ = 0;
  xcb_connection_t* connection_;
};

// The atoms of `names`, in order; none when the server did not answer.
std::optional<std::vector<xcb_atom_t>> xcb_atoms(xcb_connection_t* c, const std::vector<std::string_view>& names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (std::string_view name : names) cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  std::vector<xcb_atom_t> atoms;
  for (auto cookie : cookies) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    if (!reply) return std::nullopt;
    atoms.push_back(reply->atom);
  }
  return atoms;
}

// The next event before `deadline`; none once it passed or the connection failed.
XcbReply<xcb_generic_event_t> xcb_next_event(xcb_connection_t* c, XcbClock::time_point deadline) {
  for (;;) {
    if (xcb_generic_event_t* event = xcb_poll_for_event(c)) return XcbReply<xcb_generic_event_t>(event);
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - XcbClock::now());
    if (left.count() <= 0) return nullptr;
    pollfd entry{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000)));
  }
}

// The next event of `type` before `deadline`, the others dropped; none once
// it passed or the connection failed.
XcbReply<xcb_generic_event_t> xcb_next_event_of(xcb_connection_t* c, std::uint8_t type, XcbClock::time_point deadline) {
  for (;;) {
    auto event = xcb_next_event(c, deadline);
    if (!event || (event->response_type & 0x7f) == type) return event;
  }
}

struct XcbProperty {
  xcb_atom_t type = XCB_ATOM_NONE;  // none: there is no such property
  std::uint32_t size = 0;           // in bytes
};

// The type and size of a property of `window`, its bytes left unread.
std::optional<XcbProperty> xcb_property_shape(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  XcbReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  if (!reply) return std::nullopt;
  return XcbProperty{reply->type, reply->bytes_after};
}

// Appends the `size` bytes of a property to `out`, a part at a time, and
// deletes it once read whole (for a transfer in parts: the owner's signal
// to hand over the next part). False when the server did not answer.
bool xcb_property_take(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, std::uint32_t size,
                       std::string& out) {
  constexpr std::uint32_t kPartWords = 256 * 1024;  // 1 MiB a reply
  std::uint32_t offset = 0;
  for (;;) {
    // The server deletes the property with the reply that leaves nothing after it.
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset / 4, kPartWords), nullptr));
    if (!reply) return false;
    const int length = xcb_get_property_value_length(reply.get());
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const std::uint32_t taken = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(length, 0)), size - offset);
    out.append(bytes, taken);
    offset += taken;
    if (reply->bytes_after == 0 || taken == 0 || offset >= size) return true;
  }
}

Clipboard::Contents xcb_contents(const std::string& display, const std::string& target,
                                 std::chrono::milliseconds limit, std::size_t most) {
  const auto deadline = XcbClock::now() + limit;
  XcbConnection connection(display);
  if (connection.failed()) return {};
  xcb_connection_t* c = connection.get();
  auto atoms = xcb_atoms(c, {"CLIPBOARD", target, "INCR", "KESTROVA_CLIPBOARD_CONTENT"});
  const xcb_window_t root = connection.root();
  if (!atoms || root == XCB_WINDOW_NONE) return {};
  const xcb_atom_t clipboard = (*atoms)[0], wanted = (*atoms)[1], incr = (*atoms)[2], property = (*atoms)[3];
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_convert_selection(c, window, clipboard, wanted, property, XCB_CURRENT_TIME);
  xcb_flush(c);
  // The owner's answer: the content in the property, or none.
  for (;;) {
    auto event = xcb_next_event_of(c, XCB_SELECTION_NOTIFY, deadline);
    if (!event) return {};
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
    if (notify->requestor != window) continue;
    if (notify->property == XCB_ATOM_NONE) return {true, std::nullopt};
    break;
  }
  auto shape = xcb_property_shape(c, window, property);
  if (!shape) return {};
  if (shape->type == XCB_ATOM_NONE) return {true, std::nullopt};
  std::string data;
  if (shape->type != incr) {
    if (shape->size > most) return {true, std::nullopt, true};
    if (!xcb_property_take(c, window, property, shape->size, data)) return {};
    return {true, std::move(data)};
  }
  // In parts. The owner announces a lower bound of the size: one over the
  // most is refused before the transfer begins.
  XcbReply<xcb_get_property_reply_t> announced(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
  if (!announced) return {};
  std::uint32_t bound = 0;
  if (xcb_get_property_value_length(announced.get()) >= 4) std::memcpy(&bound, xcb_get_property_value(announced.get()), 4);
  if (bound > most) return {true, std::nullopt, true};
  // Room for what was announced: a buffer that grows holds its old copy
  // beside the new one while it moves.
  data.reserve(std::min<std::size_t>(bound, most));
  xcb_delete_property(c, window, property);  // begins the transfer
  xcb_flush(c);
  for (;;) {
    auto event = xcb_next_event_of(c, XCB_PROPERTY_NOTIFY, deadline);
    if (!event) return {};
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    if (notify->window != window || notify->atom != property || notify->state != XCB_PROPERTY_NEW_VALUE) continue;
    auto part = xcb_property_shape(c, window, property);
    if (!part) return {};
    if (part->type == XCB_ATOM_NONE) continue;
    if (part->size == 0) {
      // The empty part ends the transfer.
      xcb_delete_property(c, window, property);
      xcb_flush(c);
      return {true, std::move(data)};
    }
    if (part->size > most - data.size()) return {true, std::nullopt, true};
    if (!xcb_property_take(c, window, property, part->size, data)) return {};
    xcb_flush(c);
  }
}

// The GTK type of X displays; zero when GTK was built without them.
bool clipboard_on_x11(GdkDisplay* display) {
  const GType x11 = g_type_from_name("GdkX11Display");
  return display != nullptr && x11 != 0 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11);
}

class GtkClipboardReader final : public Clipboard {
 public:
  explicit GtkClipboardReader(std::function<void(std::function<void()>)> post)
      : post_(std::move(post)), clipboard_(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) {
    GdkDisplay* display = gdk_display_get_default();
    if (clipboard_on_x11(display)) x_display_ = gdk_display_get_name(display);
    // The counter outlives the reader: GTK keeps it for the signal's life.
    auto* counter = new std::shared_ptr<std::atomic<std::uint64_t>>(sequence_);
    g_signal_connect_data(
        clipboard_, "owner-change", G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer data) {
          (*static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(data))->fetch_add(1);
        }),
        counter, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(data); },
        GConnectFlags(0));
  }

  std::uint64_t sequence() const override { return sequence_->load(); }

  std::optional<std::uint64_t> settled_sequence(std::chrono::milliseconds limit) override {
    auto reply = std::make_shared<ClipboardReply<bool>>();
    post_([reply] {
      // Once the round trip ends, every event the display sent before it is
      // in GDK's queue; GDK hands its events out at a higher priority than
      // an idle source's, so the idle source runs once they are handled.
      gdk_display_sync(gdk_display_get_default());
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<ClipboardReply<bool>>*>(data))->give(true);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<ClipboardReply<bool>>(reply),
          [](gpointer data) { delete static_cast<std::shared_ptr<ClipboardReply<bool>>*>(data); });
    });
    if (!reply->wait(limit)) return std::nullopt;
    return sequence_->load();
  }

  std::optional<std::vector<std::string>> targets(std::chrono::milliseconds limit) override {
    auto reply = std::make_shared<ClipboardReply<ClipboardTargets>>();
    post_([clipboard = clipboard_, reply] {
      gtk_clipboard_request_targets(clipboard, clipboard_on_targets,
                                    new std::shared_ptr<ClipboardReply<ClipboardTargets>>(reply));
    });
    return reply->wait(limit);
  }

  Contents contents(const std::string& target, std::chrono::milliseconds limit, std::size_t most) override {
    if (x_display_) return xcb_contents(*x_display_, target, limit, most);
    // GTK hands the content over whole.
    auto reply = std::make_shared<ClipboardReply<ClipboardData>>();
    post_([clipboard = clipboard_, reply, target] {
      gtk_clipboard_request_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE), clipboard_on_contents,
                                     new std::shared_ptr<ClipboardReply<ClipboardData>>(reply));
    });
    auto answer = reply->wait(limit);
    if (!answer) return Contents{};
    if (*answer && (*answer)->size() > most) return Contents{true, std::nullopt, true};
    return Contents{true, std::move(*answer)};
  }

 private:
  std::function<void(std::function<void()>)> post_;
  GtkClipboard* clipboard_;  // owned by GTK for the display's life
  std::optional<std::string> x_display_;  // the X display's name, when it is one
  std::shared_ptr<std::atomic<std::uint64_t>> sequence_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Runs `task` on the thread that runs GLib's default main context.
void clipboard_post(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

std::shared_ptr<Clipboard> gtk_clipboard(std::function<void(std::function<void()>)> post) {
  return std::make_shared<GtkClipboardReader>(std::move(post));
}

std::shared_ptr<Clipboard> own_thread_clipboard() {
  // GTK is initialised once per process, on the thread that then runs it for
  // the rest of the process: one such thread, made by the first call.
  static std::mutex made_mutex;
  static std::shared_ptr<Clipboard> made;
  static bool tried = false;
  std::lock_guard lock(made_mutex);
  if (tried) return made;
  tried = true;
  auto ready = std::make_shared<std::promise<std::shared_ptr<Clipboard>>>();
  auto result = ready->get_future();
  std::thread([ready] {
    if (!gtk_init_check(nullptr, nullptr)) {
      ready->set_value(nullptr);
      return;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    ready->set_value(gtk_clipboard(clipboard_post));
    g_main_loop_run(loop);
  }).detach();
  made = result.get();
  return made;
}

}  // namespace kestrova::desktop::window
