#include "window/clipboard.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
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

class GtkClipboardReader final : public Clipboard {
 public:
  explicit GtkClipboardReader(std::function<void(std::function<void()>)> post)
      : post_(std::move(post)), clipboard_(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) {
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

  std::optional<std::vector<std::string>> targets(std::chrono::milliseconds limit) override {
    auto reply = std::make_shared<ClipboardReply<ClipboardTargets>>();
    post_([clipboard = clipboard_, reply] {
      gtk_clipboard_request_targets(clipboard, clipboard_on_targets,
                                    new std::shared_ptr<ClipboardReply<ClipboardTargets>>(reply));
    });
    return reply->wait(limit);
  }

  Contents contents(const std::string& target, std::chrono::milliseconds limit) override {
    auto reply = std::make_shared<ClipboardReply<ClipboardData>>();
    post_([clipboard = clipboard_, reply, target] {
      gtk_clipboard_request_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE), clipboard_on_contents,
                                     new std::shared_ptr<ClipboardReply<ClipboardData>>(reply));
    });
    auto answer = reply->wait(limit);
    if (!answer) return Contents{};
    return Contents{true, std::move(*answer)};
  }

 private:
  std::function<void(std::function<void()>)> post_;
  GtkClipboard* clipboard_;  // owned by GTK for the display's life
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
