// The window shell on GTK 3 and WebKitGTK. Everything GTK stays in this file.

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "kestrova/base/json.hpp"
#include "kestrova/platform/file_modes.hpp"
#include "window/bridge.hpp"
#include "window/clipboard.hpp"
#include "window/shell.hpp"
#include "window/single_instance.hpp"

namespace kestrova::desktop::window {
namespace {

// The window's web-process extension (web-process/memory_extension.cpp) and
// its folder beside the program, in the build folder as in an installation.
constexpr char kWebExtensionsFolder[] = "web-extensions";
constexpr char kWebMemoryExtension[] = "libkestrova-web-memory.so";

// The web process's memory budget: above the conservative share of it the
// process releases its caches and collects garbage at every poll, above the
// strict share it does so at once and in full. The conservative share (128
// MiB of the process's own memory) lies near a signed-in page at rest: the
// release, which also hands the heap's free pages back to the system, then
// follows the sign-in's reload within a poll. At 40 % (205 MiB) only the runs
// whose footprint happened to pass it released, and the page at rest kept
// 20 to 50 MiB more of freed heap on the others. The strict share (179 MiB)
// lies above the page at rest (about 120 MiB of its own in the process the
// sign-in starts) and below the research room with its readers open (180 to
// 250 MiB): the full release at every poll while the room is open gives back
// what its closed readers held, which at 60 % (307 MiB) the process kept
// after they closed (30 % more than at rest, against 15 % to 20 %).
constexpr guint kWebMemoryLimitMiB = 512;
constexpr double kWebMemoryConservative = 0.25;
constexpr double kWebMemoryStrict = 0.35;
constexpr double kWebMemoryPollSeconds = 10.0;

// ---------------------------------------------------------------------------
// Posting to the window thread.

void gtkshell_post(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string gtkshell_version_text(const SemanticVersion& v) {
  std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) text += "-" + v.pre_release;
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

std::string gtkshell_percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool gtkshell_is_loopback_http(std::string_view uri) { return uri.starts_with("http://127.0.0.1:") || uri.starts_with("http://127.0.0.1/"); }

// The life of the page in one window: a new load or the window's end makes
// every channel of the old page fail.
struct PageLife {
  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> gone{false};
};

// A reply to the shim, held until it is answered on the window thread. The
// reply and its JavaScript context belong to that thread: WebKit drops its own
// reference to an idle context, so a last reference let go elsewhere would
// finalise JavaScriptCore's context and machine on that thread, beside the
// window thread's own use of JavaScriptCore. So a reply is only ever answered
// and let go where it was taken, and a release on any other thread stops the
// program at once, with its cause, rather than risk a heap corruption that
// shows later somewhere else.
struct HeldReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::thread::id owner = std::this_thread::get_id();
  HeldReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~HeldReply() {
    if (std::this_thread::get_id() != owner) {
      std::fprintf(stderr, "kestrova: a page's reply was let go outside the window thread\n");
      std::abort();
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  void answer(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

class GtkShell;

struct ShellWindow {
  GtkShell* shell = nullptr;
  WindowConfig config;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<PageLife> life = std::make_shared<PageLife>();
  std::string secret;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;  // of the current page
  std::vector<nlohmann::json> queue;
  std::unique_ptr<HeldReply> poll;
  GdkWindowState state = GdkWindowState(0);
  int width = 0, height = 0, x = 0, y = 0;
  GdkEvent* last_press = nullptr;
  std::optional<WindowTheme> theme;
  GtkCssProvider* css = nullptr;  // the window's background; one reference held
  Rgba background{};
  // Over the web view while its page starts again in a new web process: the
  // old page's last frame, until the new page has drawn its own (page_drawn)
  // or kCoverSeconds have passed.
  GtkWidget* cover = nullptr;
  cairo_surface_t* cover_picture = nullptr;
  guint cover_timeout = 0;
  guint cover_watch = 0;  // the tick that looks for the new page's first frame in the view
  bool destroyed = false;
  // When the window last loaded its document (monotonic microseconds), and
  // how many times in a row the page's web process ended soon after a load.
  gint64 loaded_at = 0;
  int quick_ends = 0;
  // The document (by its page generation) whose reload starts in a new web
  // process, and the reload waiting to be started there.
  std::optional<std::uint64_t> renew_generation;
  guint renewal = 0;
  bool renewing = false;  // while the old process is being ended for it

  bool listens(std::string_view event) const {
    auto it = listeners.find(event);
    return it != listeners.end() && !it->second.empty();
  }
};

class GtkChannel;

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::thread::id window_thread) : window_thread_(window_thread) {}
  DialogAnswer show(const DialogRequest& request) override;

 private:
  std::thread::id window_thread_;
};

class GtkShell final : public AppHandle {
 public:
  explicit GtkShell(ShellConfig config)
      : config_(std::move(config)), identifier_(config_.context.config.identifier), window_thread_(std::this_thread::get_id()) {
    dialogs_ = config_.dialogs ? config_.dialogs : std::make_shared<GtkDialogs>(window_thread_);
    policy_ = policy_with_script_hashes(config_.context.config.security_policy, config_.context.assets.script_hashes());
  }

  const AppContext& context() const override { return config_.context; }
  const std::string& identifier() const override { return identifier_; }

  void emit(std::string_view event, const nlohmann::json& payload) override {
    post([this, event = std::string(event), payload] { deliver_event(std::nullopt, event, payload); });
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    post([this, label = std::string(label), event = std::string(event), payload] { deliver_event(label, event, payload); });
  }
  std::shared_ptr<Channel> channel(std::string_view label, const nlohmann::json& argument) override;

  void request_exit(std::optional<int> code) override {
    post([this, code] { exit_requested(code); });
  }
  void renew_pages_on_reload() override {
    post([this] {
      for (auto& [label, w] : windows_) {
        if (!w->destroyed) w->renew_generation = w->life->generation.load();
      }
    });
  }
  void request_restart() override {
    post([this] {
      restart_ = true;
      exit_code_ = 0;
      if (loop_) g_main_loop_quit(loop_);
    });
  }
  void post(std::function<void()> task) override { gtkshell_post(std::move(task)); }

  std::expected<void, std::string> create_window(const WindowConfig& config, const WindowOptions& options) override;
  bool has_window(std::string_view label) const override { return find(label) != nullptr; }
  void show_window(std::string_view label) override {
    if (ShellWindow* w = find(label)) gtk_widget_show(w->window);
  }
  void page_drawn(std::string_view label) override {
    if (ShellWindow* w = find(label)) uncover_once_drawn(*w);
  }
  void focus_window(std::string_view label) override {
    if (ShellWindow* w = find(label)) gtk_window_present(GTK_WINDOW(w->window));
  }
  void set_theme(std::string_view label, std::optional<WindowTheme> theme) override;
  std::optional<WindowTheme> window_theme(std::string_view label) const override {
    const ShellWindow* w = find(label);
    if (w == nullptr) return std::nullopt;
    return effective_theme(*w);
  }
  std::optional<bool> window_visible(std::string_view label) const override {
    const ShellWindow* w = find(label);
    if (w == nullptr) return std::nullopt;
    return gtk_widget_get_visible(w->window) != FALSE;
  }
  std::expected<void, std::string> set_background(std::string_view label, Rgba color) override;
  Dialogs& dialogs() override { return *dialogs_; }

  int run();
  bool restart_requested() const { return restart_; }

  // Called by the GTK signal handlers.
  ShellWindow* find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() || it->second->destroyed ? nullptr : it->second.get();
  }
  void install_scripts(ShellWindow& w);
  void new_page(ShellWindow& w);
  void on_web_process_ended(ShellWindow& w, WebKitWebProcessTerminationReason reason);
  // The reload of a document marked by renew_pages_on_reload: the old web
  // process goes with everything the document held, where a reload in the
  // same process keeps what its allocators once took (a process that showed
  // the guest's page keeps about 90 MiB more after the sign-in than one that
  // never did). Only then: the page gets no "pagehide" (the terminal views
  // close their terminals on it, and the profile's own switch ends those).
  // Started from the main loop, not from inside the policy decision.
  // Until the new page draws, the window shows the old page's last frame:
  // the view of an ended process draws nothing, and the new one draws its
  // empty document before the page's first frame, so that the whole window
  // (its title bar drawn by the page) would be blank for as long as the new
  // process takes to start the page.
  void renew_page(ShellWindow& w) {
    w.renew_generation.reset();
    if (w.renewal != 0) return;
    w.renewal = g_idle_add(
        [](gpointer data) -> gboolean {
          ShellWindow* window = static_cast<ShellWindow*>(data);
          window->renewal = 0;
          if (window->destroyed) return G_SOURCE_REMOVE;
          window->shell->cover(*window);
          window->renewing = true;
          webkit_web_view_terminate_web_process(window->view);
          window->renewing = false;
          window->shell->load_start(*window);
          return G_SOURCE_REMOVE;
        },
        &w);
  }
  // Loads the window's own document: at start, and where the page left it.
  void load_start(ShellWindow& w) {
    w.loaded_at = g_get_monotonic_time();
    const std::string start = std::string(kAppOrigin) + "/" + w.config.url;
    webkit_web_view_load_uri(w.view, start.c_str());
  }
  void cover(ShellWindow& w);
  void uncover_once_drawn(ShellWindow& w);
  void uncover(ShellWindow& w);
  void on_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void answer_reply(std::uint64_t id, const std::string& text);
  void on_scheme_request(WebKitURISchemeRequest* request);
  bool on_close_request(ShellWindow& w);
  void on_destroyed(ShellWindow& w);
  void on_configure(ShellWindow& w, int width, int height, int x, int y);
  void on_state(ShellWindow& w, GdkWindowState state);
  void on_focus(ShellWindow& w, bool focused);
  void on_system_theme();
  void enqueue(ShellWindow& w, nlohmann::json delivery);
  void deliver_channel(const std::shared_ptr<PageLife>& life, std::uint64_t generation, std::string label, std::uint64_t id,
                       nlohmann::json message);
  bool allow_automation() const { return config_.allow_automation; }
  WebKitWebView* automation_view() {
    for (auto& [label, w] : windows_) {
      if (!w->destroyed) return w->view;
    }
    return nullptr;
  }
  void accept_second_instance();
  SingleInstanceGuard& guard() { return guard_; }

 private:
  void deliver_event(const std::optional<std::string>& label, const std::string& event, const nlohmann::json& payload);
  void window_event(const WindowEvent& event) {
    if (config_.on_window_event) config_.on_window_event(*this, event);
  }
  void exit_requested(std::optional<int> code);
  void flush(ShellWindow& w);
  void dispatch(ShellWindow& w, InvokeRequest request, Responder responder);
  std::expected<nlohmann::json, nlohmann::json> shell_command(ShellWindow& caller, const InvokeRequest& request);
  WindowTheme effective_theme(const ShellWindow& w) const;

  ShellConfig config_;
  std::string identifier_;
  std::thread::id window_thread_;
  std::shared_ptr<Dialogs> dialogs_;
  std::string policy_;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  // The page's invocations still to answer, by number; window thread only.
  std::map<std::uint64_t, std::unique_ptr<HeldReply>> replies_;
  std::uint64_t next_reply_ = 1;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool restart_ = false;
  bool ending_ = false;
  SingleInstanceGuard guard_;
  std::optional<bool> system_prefers_dark_;
};

class GtkChannel final : public Channel {
 public:
  GtkChannel(GtkShell* shell, std::shared_ptr<PageLife> life, std::string label, std::uint64_t id)
      : shell_(shell), life_(std::move(life)), generation_(life_->generation.load()), label_(std::move(label)), id_(id) {}

  bool send(const nlohmann::json& message) override {
    if (life_->gone.load() || life_->generation.load() != generation_) {
      close();
      return false;
    }
    shell_->post([shell = shell_, life = life_, generation = generation_, label = label_, id = id_, message] {
      shell->deliver_channel(life, generation, label, id, message);
    });
    return true;
  }
  void on_closed(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    on_closed_ = std::move(callback);
  }

 private:
  void close() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      callback = std::move(on_closed_);
    }
    if (callback) callback();
  }

  GtkShell* shell_;
  std::shared_ptr<PageLife> life_;
  std::uint64_t generation_;
  std::string label_;
  std::uint64_t id_;
  std::mutex mutex_;
  bool closed_ = false;
  std::function<void()> on_closed_;
};

std::shared_ptr<Channel> GtkShell::channel(std::string_view label, const nlohmann::json& argument) {
  auto id = channel_id(argument);
  ShellWindow* w = find(label);
  if (!id || w == nullptr) return nullptr;
  return std::make_shared<GtkChannel>(this, w->life, std::string(label), *id);
}

// ---------------------------------------------------------------------------
// GTK and WebKit signal handlers (C linkage style callbacks).

ShellWindow* gtkshell_window(gpointer data) { return static_cast<ShellWindow*>(data); }

// The scheme's handler has the shell, not the window: the web context may
// outlive the window's record.
void gtkshell_on_scheme(WebKitURISchemeRequest* request, gpointer data) { static_cast<GtkShell*>(data)->on_scheme_request(request); }

gboolean gtkshell_on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  ShellWindow* w = gtkshell_window(data);
  w->shell->on_message(*w, value, reply);
  return TRUE;
}

gboolean gtkshell_on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  ShellWindow* w = gtkshell_window(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view target = uri ? uri : "";
      if (w->renew_generation == w->life->generation.load() && is_app_uri(target) &&
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD) {
        const char* shown = webkit_web_view_get_uri(w->view);
        if (shown != nullptr && target == shown) {
          webkit_policy_decision_ignore(decision);
          w->shell->renew_page(*w);
          return TRUE;
        }
      }
      // The app's documents, and frames from the loopback server; the top
      // frame is held to the app scheme when the response arrives.
      if (is_app_uri(target) || gtkshell_is_loopback_http(target) || target == "about:blank" || target == "about:srcdoc") {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (uri == nullptr || !is_app_uri(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // A new document of the app: a new page with a new secret.
      w->shell->new_page(*w);
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The top frame never stays on a document outside the app (about:blank and
// the like need no response, so the response check cannot hold them): such a
// commit goes back to the window's own document.
void gtkshell_on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && is_app_uri(uri)) return;
  gtkshell_window(data)->shell->load_start(*gtkshell_window(data));
}

gboolean gtkshell_on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no native menu, ever
}

GtkWidget* gtkshell_on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void gtkshell_on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  gtkshell_window(data)->shell->on_web_process_ended(*gtkshell_window(data), reason);
}

gboolean gtkshell_on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  ShellWindow* w = gtkshell_window(data);
  if (w->last_press) gdk_event_free(w->last_press);
  w->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

// A drag asked for after the button went up (the page's message arrives after
// the release of a quick click) must not start: the window manager would move
// the window until the next click, and swallow that click.
gboolean gtkshell_on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  ShellWindow* w = gtkshell_window(data);
  if (w->last_press) gdk_event_free(w->last_press);
  w->last_press = nullptr;
  return FALSE;
}

gboolean gtkshell_on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  ShellWindow* w = gtkshell_window(data);
  return w->shell->on_close_request(*w) ? TRUE : FALSE;
}

void gtkshell_on_destroy(GtkWidget*, gpointer data) {
  ShellWindow* w = gtkshell_window(data);
  w->shell->on_destroyed(*w);
}

gboolean gtkshell_on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  const int scale = gtk_widget_get_scale_factor(widget);
  gtkshell_window(data)->shell->on_configure(*gtkshell_window(data), event->width * scale, event->height * scale, event->x * scale,
                                             event->y * scale);
  return FALSE;
}

gboolean gtkshell_on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  gtkshell_window(data)->shell->on_state(*gtkshell_window(data), event->new_window_state);
  return FALSE;
}

gboolean gtkshell_on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  gtkshell_window(data)->shell->on_focus(*gtkshell_window(data), true);
  return FALSE;
}

gboolean gtkshell_on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  gtkshell_window(data)->shell->on_focus(*gtkshell_window(data), false);
  return FALSE;
}

void gtkshell_load_background(GtkCssProvider* css, Rgba color) {
  char css_text[128];
  std::snprintf(css_text, sizeof css_text, "#kestrova-window { background-color: rgba(%d,%d,%d,%g); }", color.red, color.green,
                color.blue, color.alpha / 255.0);
  gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
}

void gtkshell_on_theme_setting(GObject*, GParamSpec*, gpointer data) { static_cast<GtkShell*>(data)->on_system_theme(); }

void gtkshell_paint(cairo_t* cr, Rgba color) {
  cairo_set_source_rgba(cr, color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0);
  cairo_paint(cr);
}

// The cover: the picture it keeps at the top left, the window's background
// beyond it (the window may have grown meanwhile).
gboolean gtkshell_on_cover_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  ShellWindow* w = gtkshell_window(data);
  gtkshell_paint(cr, w->background);
  if (w->cover_picture != nullptr) {
    cairo_set_source_surface(cr, w->cover_picture, 0, 0);
    cairo_paint(cr);
  }
  return TRUE;
}

WebKitWebView* gtkshell_on_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell*>(data)->automation_view();
}

// The web processes of `context` load the program's web-process extension:
// it limits their heap's arenas and, once a loaded page is at rest, collects
// its script heap and returns the freed heap pages. Without the extension
// the window works as before; that is said once.
void gtkshell_load_web_extensions(WebKitWebContext* context) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path folder = program.parent_path() / kWebExtensionsFolder;
  if (!error && std::filesystem::is_regular_file(folder / kWebMemoryExtension, error)) {
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    return;
  }
  static bool told = false;
  if (told) return;
  told = true;
  std::fprintf(stderr, "kestrova: the web-process extension %s is missing; the page's memory is not settled after loads\n",
               (folder / kWebMemoryExtension).c_str());
}

void gtkshell_on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "kestrova-shell");
  webkit_application_info_set_version(info, 0, 3, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(gtkshell_on_automation_view), data);
}

gboolean gtkshell_on_guard(gint, GIOCondition, gpointer data) {
  static_cast<GtkShell*>(data)->accept_second_instance();
  return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------------------
// GtkShell

std::expected<void, std::string> GtkShell::create_window(const WindowConfig& config, const WindowOptions& options) {
  if (find(config.label) != nullptr) return std::unexpected("窗口 " + config.label + " 已存在");
  auto owned = std::make_unique<ShellWindow>();
  ShellWindow& w = *owned;
  w.shell = this;
  w.config = config;
  w.options = options;
  w.theme = config.theme;

  WebKitWebsiteDataManager* data = nullptr;
  if (options.data_directory) {
    const std::string base = options.data_directory->string();
    const std::string cache = (*options.data_directory / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  // The web process gives back what it can (collected script objects, font
  // and style caches, freed heap pages) once its own footprint passes the
  // conservative share of this limit, and more at the strict share; it is
  // never killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, kWebMemoryConservative);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, kWebMemoryStrict);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kWebMemoryPollSeconds);
  w.web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  gtkshell_load_web_extensions(w.web_context);
  // The window is Chinese whatever the process locale: dates, numbers and form controls follow it.
  const gchar* const languages[] = {"zh-CN", nullptr};
  webkit_web_context_set_preferred_languages(w.web_context, languages);
  // The window shows one page of embedded assets and frames of loopback
  // services: a memory cache of resources and of pages navigated away from
  // costs memory and saves nothing.
  webkit_web_context_set_cache_model(w.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(w.web_context, std::string(kAppScheme).c_str(), gtkshell_on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(w.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  if (config_.allow_automation) {
    webkit_web_context_set_automation_allowed(w.web_context, TRUE);
    g_signal_connect(w.web_context, "automation-started", G_CALLBACK(gtkshell_on_automation_started), this);
  }

  w.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, std::string(kMessageHandlerName).c_str(), nullptr);
  g_signal_connect(w.content, "script-message-with-reply-received::kestrova", G_CALLBACK(gtkshell_on_message), &w);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("KESTROVA_WEBVIEW_CONSOLE") != nullptr);

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.web_context, "user-content-manager", w.content,
                                        "settings", settings, "is-controlled-by-automation", config_.allow_automation ? TRUE : FALSE,
                                        nullptr));
  g_object_unref(settings);
  const GdkRGBA background{config.background_color.red / 255.0, config.background_color.green / 255.0,
                           config.background_color.blue / 255.0, config.background_color.alpha / 255.0};
  webkit_web_view_set_background_color(w.view, &background);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(gtkshell_on_decide_policy), &w);
  g_signal_connect(w.view, "context-menu", G_CALLBACK(gtkshell_on_context_menu), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(gtkshell_on_load_changed), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(gtkshell_on_create), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(gtkshell_on_web_process_terminated), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(gtkshell_on_button_press), &w);
  g_signal_connect(w.view, "button-release-event", G_CALLBACK(gtkshell_on_button_release), &w);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.inner_size.width), static_cast<int>(config.inner_size.height));
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_inner_size) {
    geometry.min_width = static_cast<int>(config.min_inner_size->width);
    geometry.min_height = static_cast<int>(config.min_inner_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_inner_size) {
    geometry.max_width = static_cast<int>(config.max_inner_size->width);
    geometry.max_height = static_cast<int>(config.max_inner_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(hints));
  gtk_widget_set_name(w.window, "kestrova-window");
  w.css = gtk_css_provider_new();
  w.background = config.background_color;
  gtkshell_load_background(w.css, config.background_color);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(w.css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  const WindowIcon& icon = config_.context.default_icon;
  if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4 && !icon.rgba.empty()) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  gtk_widget_add_events(w.window, GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(gtkshell_on_delete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtkshell_on_destroy), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(gtkshell_on_configure), &w);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(gtkshell_on_state), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(gtkshell_on_focus_in), &w);
  g_signal_connect(w.window, "focus-out-event", G_CALLBACK(gtkshell_on_focus_out), &w);
  // The web view under its cover, which lets every event through to it.
  GtkWidget* layers = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(layers), GTK_WIDGET(w.view));
  w.cover = gtk_drawing_area_new();
  g_signal_connect(w.cover, "draw", G_CALLBACK(gtkshell_on_cover_draw), &w);
  gtk_overlay_add_overlay(GTK_OVERLAY(layers), w.cover);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(layers), w.cover, TRUE);
  gtk_container_add(GTK_CONTAINER(w.window), layers);
  gtk_widget_show(GTK_WIDGET(w.view));
  gtk_widget_show(layers);

  new_page(w);
  const std::string label = config.label;
  windows_[label] = std::move(owned);
  if (w.theme) set_theme(label, w.theme);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.visible) gtk_widget_show(w.window);
  load_start(w);
  return {};
}

void GtkShell::install_scripts(ShellWindow& w) {
  webkit_user_content_manager_remove_all_scripts(w.content);
  for (const std::string& source : w.options.init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content, script);
    webkit_user_script_unref(script);
  }
  const std::string shim = page_shim_script(w.secret);
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, script);
  webkit_user_script_unref(script);
}

void GtkShell::new_page(ShellWindow& w) {
  // Whatever the old page listened to or was sent dies with it.
  w.life->generation.fetch_add(1);
  w.listeners.clear();
  w.queue.clear();
  if (w.poll) {
    w.poll->answer("[]");
    w.poll.reset();
  }
  w.secret = new_page_secret();
  install_scripts(w);
}

// A web process that crashed or went over its memory limit takes the page
// with it: the window loads its document again, which starts a new process
// and a new page. A page whose process keeps ending within moments of each
// load is given up on, so that it cannot keep the machine busy. A process the
// program ended itself (at exit, or for a reload in a new process, which
// loads the document itself) is not replaced here.
constexpr int kQuickEndSeconds = 10;  // an end this soon after the page's last load counts as quick
constexpr int kQuickEnds = 3;         // quick ends in a row after which the window gives up

void GtkShell::on_web_process_ended(ShellWindow& w, WebKitWebProcessTerminationReason reason) {
  if (w.destroyed) return;
  new_page(w);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || ending_) {
    if (!w.renewing) std::fprintf(stderr, "kestrova: the page's web process was ended\n");
    return;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const gint64 now = g_get_monotonic_time();
  w.quick_ends = now - w.loaded_at < kQuickEndSeconds * G_USEC_PER_SEC ? w.quick_ends + 1 : 0;
  if (w.quick_ends >= kQuickEnds) {
    std::fprintf(stderr,
                 "kestrova: the page's web process %s within %d s of loading the page, %d times in a row; "
                 "the page is not loaded again\n",
                 why, kQuickEndSeconds, w.quick_ends);
    return;
  }
  std::fprintf(stderr, "kestrova: the page's web process %s; loading the page again\n", why);
  load_start(w);
}

// A page that never says it has drawn (one that failed to start) is shown as
// it is after this long.
constexpr guint kCoverSeconds = 15;

// What the web view shows now, on the window's background; none before it
// has a size.
cairo_surface_t* gtkshell_view_picture(ShellWindow& w) {
  GtkWidget* view = GTK_WIDGET(w.view);
  GdkWindow* surface = gtk_widget_get_window(view);
  const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
  if (surface == nullptr || width <= 0 || height <= 0) return nullptr;
  const int scale = gtk_widget_get_scale_factor(view);
  cairo_surface_t* picture = gdk_window_create_similar_image_surface(surface, CAIRO_FORMAT_RGB24, width * scale, height * scale, scale);
  cairo_t* cr = cairo_create(picture);
  gtkshell_paint(cr, w.background);
  gtk_widget_draw(view, cr);
  cairo_destroy(cr);
  cairo_surface_flush(picture);
  return picture;
}

// Whether a picture is one colour from edge to edge.
bool gtkshell_blank(cairo_surface_t* picture) {
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const int width = cairo_image_surface_get_width(picture), height = cairo_image_surface_get_height(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  if (data == nullptr || width <= 0 || height <= 0) return true;
  std::uint32_t first = 0;
  std::memcpy(&first, data, sizeof first);
  first &= 0xFFFFFFU;
  for (int row = 0; row < height; ++row) {
    const unsigned char* line = data + static_cast<std::ptrdiff_t>(row) * stride;
    for (int column = 0; column < width; ++column) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, line + static_cast<std::ptrdiff_t>(column) * 4, sizeof pixel);
      if ((pixel & 0xFFFFFFU) != first) return false;
    }
  }
  return true;
}

void GtkShell::cover(ShellWindow& w) {
  cairo_surface_t* picture = gtkshell_view_picture(w);
  if (picture == nullptr) return;
  uncover(w);
  w.cover_picture = picture;
  gtk_widget_show(w.cover);
  gtk_widget_queue_draw(w.cover);
  w.cover_timeout = g_timeout_add_seconds(
      kCoverSeconds,
      [](gpointer data) -> gboolean {
        ShellWindow* window = static_cast<ShellWindow*>(data);
        window->cover_timeout = 0;
        window->shell->uncover(*window);
        return G_SOURCE_REMOVE;
      },
      &w);
}

// The page says it has drawn once its frame is on the way: the frame reaches
// the view a frame or two later, and until then the view is still blank. The
// cover goes at the first frame of the window in which the view shows more
// than one colour.
void GtkShell::uncover_once_drawn(ShellWindow& w) {
  if (w.cover_picture == nullptr || w.cover_watch != 0) return;
  w.cover_watch = gtk_widget_add_tick_callback(
      GTK_WIDGET(w.view),
      [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        ShellWindow* window = static_cast<ShellWindow*>(data);
        cairo_surface_t* picture = gtkshell_view_picture(*window);
        const bool drawn = picture != nullptr && !gtkshell_blank(picture);
        if (picture != nullptr) cairo_surface_destroy(picture);
        if (!drawn) return G_SOURCE_CONTINUE;
        window->cover_watch = 0;
        window->shell->uncover(*window);
        return G_SOURCE_REMOVE;
      },
      &w, nullptr);
}

void GtkShell::uncover(ShellWindow& w) {
  if (w.cover_timeout != 0) {
    g_source_remove(w.cover_timeout);
    w.cover_timeout = 0;
  }
  if (w.cover_watch != 0) {
    gtk_widget_remove_tick_callback(GTK_WIDGET(w.view), w.cover_watch);
    w.cover_watch = 0;
  }
  if (w.cover_picture == nullptr) return;
  gtk_widget_hide(w.cover);
  cairo_surface_destroy(w.cover_picture);
  w.cover_picture = nullptr;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(config_.context.assets, gtkshell_percent_decode(raw_path ? raw_path : "/"));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = served->bytes.size();
  GBytes* bytes = g_bytes_new(served->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->is_document) soup_message_headers_append(headers, "Content-Security-Policy", policy_.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void GtkShell::on_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars ? chars : "";
    g_free(chars);
  }
  const char* uri = webkit_web_view_get_uri(w.view);
  auto message = accept_page_message(text, uri ? uri : "", w.secret);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return;
  }
  auto held = std::make_unique<HeldReply>(reply, jsc_value_get_context(value));
  if (message->kind == PageMessage::Kind::poll) {
    if (w.poll) w.poll->answer("[]");
    w.poll = std::move(held);
    flush(w);
    return;
  }
  InvokeRequest request{std::move(message->command), std::move(message->args), w.config.label};
  // The responder may be answered, copied and dropped on any thread: it
  // carries only the number of the reply, which stays here.
  const std::uint64_t id = next_reply_++;
  replies_.emplace(id, std::move(held));
  Responder responder([this, id](bool ok, nlohmann::json value) {
    post([this, id, text = invoke_reply(ok, value)] { answer_reply(id, text); });
  });
  dispatch(w, std::move(request), std::move(responder));
}

void GtkShell::answer_reply(std::uint64_t id, const std::string& text) {
  auto it = replies_.find(id);
  if (it == replies_.end()) return;
  const std::unique_ptr<HeldReply> held = std::move(it->second);
  replies_.erase(it);
  held->answer(text);
}

void GtkShell::dispatch(ShellWindow& w, InvokeRequest request, Responder responder) {
  if (config_.on_native_call) config_.on_native_call(request);
  if (!request.command.starts_with("plugin:")) {
    // The application's own commands: its dispatcher gates them.
    if (!config_.on_invoke) {
      responder.reject(command_not_found_text(request.command));
      return;
    }
    config_.on_invoke(*this, std::move(request), std::move(responder));
    return;
  }
  const char* uri = webkit_web_view_get_uri(w.view);
  const CommandCaller caller{w.config.label, w.config.label, uri != nullptr && is_app_uri(uri)};
  if (auto allowed = config_.context.permissions.check(request.command, caller); !allowed) {
    responder.reject(allowed.error());
    return;
  }
  if (!is_offered_shell_command(request.command)) {
    responder.reject(command_not_found_text(request.command));
    return;
  }
  auto result = shell_command(w, request);
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(std::move(result.error()));
  }
}

namespace {

std::string gtkshell_args_error(std::string_view command, std::string_view key, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(cause);
}

std::expected<std::string, nlohmann::json> gtkshell_text_arg(const nlohmann::json& args, std::string_view command,
                                                             const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    return std::unexpected(gtkshell_args_error(command, key, "command " + std::string(command) + " missing required key " + key));
  }
  if (!it->is_string()) return std::unexpected(gtkshell_args_error(command, key, "invalid type: expected a string"));
  return it->get<std::string>();
}

nlohmann::json gtkshell_monitor(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
          {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
          {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
          {"workArea",
           {{"position", {{"x", work.x * scale}, {"y", work.y * scale}}},
            {"size", {{"width", work.width * scale}, {"height", work.height * scale}}}}},
          {"scaleFactor", static_cast<double>(scale)}};
}

}  // namespace

WindowTheme GtkShell::effective_theme(const ShellWindow& w) const {
  if (w.theme) return *w.theme;
  return system_prefers_dark_.value_or(false) ? WindowTheme::dark : WindowTheme::light;
}

std::expected<nlohmann::json, nlohmann::json> GtkShell::shell_command(ShellWindow& caller, const InvokeRequest& request) {
  const std::string_view name = std::string_view(request.command).substr(7);
  const std::string_view short_name = name.substr(name.find('|') + 1);
  const nlohmann::json& args = request.args.is_object() ? request.args : nlohmann::json::object();

  if (name == "app|version") return gtkshell_version_text(config_.context.package.version);
  if (name == "app|name") return config_.context.package.name;
  if (name == "app|identifier") return identifier_;
  if (name == "app|shell_version") return std::string(KESTROVA_VERSION);
  if (name == "app|bundle_type") return nullptr;
  if (name == "app|supports_multiple_windows") return true;

  // The system clipboard for the page: GTK keeps the text while the program runs.
  if (name == "clipboard-manager|write_text") {
    auto text = gtkshell_text_arg(args, short_name, "text");
    if (!text) return std::unexpected(text.error());
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->data(), static_cast<gint>(text->size()));
    return nullptr;
  }

  if (name == "event|listen" || name == "event|unlisten") {
    auto event = gtkshell_text_arg(args, short_name, "event");
    if (!event) return std::unexpected(event.error());
    const char* id_key = name == "event|listen" ? "handler" : "eventId";
    auto id = args.find(id_key);
    if (id == args.end() || !id->is_number_integer() || (!id->is_number_unsigned() && id->get<std::int64_t>() < 0)) {
      return std::unexpected(gtkshell_args_error(short_name, id_key, "invalid type: expected an unsigned integer"));
    }
    if (name == "event|listen") {
      caller.listeners[*event].insert(id->get<std::uint64_t>());
      return *id;
    }
    if (auto it = caller.listeners.find(*event); it != caller.listeners.end()) it->second.erase(id->get<std::uint64_t>());
    return nullptr;
  }
  if (name == "event|emit" || name == "event|emit_to") {
    auto event = gtkshell_text_arg(args, short_name, "event");
    if (!event) return std::unexpected(event.error());
    const nlohmann::json payload = args.value("payload", nlohmann::json());
    if (name == "event|emit") {
      deliver_event(std::nullopt, *event, payload);
    } else {
      auto target = args.find("target");
      std::string label;
      if (target != args.end() && target->is_string()) label = target->get<std::string>();
      if (target != args.end() && target->is_object() && target->value("label", nlohmann::json()).is_string()) {
        label = target->at("label").get<std::string>();
      }
      if (label.empty()) return std::unexpected(gtkshell_args_error(short_name, "target", "expected a window label"));
      deliver_event(label, *event, payload);
    }
    return nullptr;
  }

  if (name == "window|get_all_windows" || name == "webview|get_all_webviews") {
    nlohmann::json labels = nlohmann::json::array();
    for (const auto& [label, w] : windows_) {
      if (!w->destroyed) labels.push_back(label);
    }
    return labels;
  }

  // The rest work on one window: the one named by "label", else the caller's.
  std::string label = caller.config.label;
  if (auto it = args.find("label"); it != args.end() && it->is_string()) label = it->get<std::string>();
  ShellWindow* target = find(label);
  if (target == nullptr) return std::unexpected(nlohmann::json("window not found"));
  GtkWindow* window = GTK_WINDOW(target->window);
  const int scale = gtk_widget_get_scale_factor(target->window);
  const auto has = [&](GdkWindowState flag) { return (target->state & flag) != 0; };

  if (name == "window|is_maximized") return has(GDK_WINDOW_STATE_MAXIMIZED);
  if (name == "window|is_minimized") return has(GDK_WINDOW_STATE_ICONIFIED);
  if (name == "window|is_fullscreen") return has(GDK_WINDOW_STATE_FULLSCREEN);
  if (name == "window|is_visible") return static_cast<bool>(gtk_widget_get_visible(target->window));
  if (name == "window|is_focused") return static_cast<bool>(gtk_window_is_active(window));
  if (name == "window|is_decorated") return static_cast<bool>(gtk_window_get_decorated(window));
  if (name == "window|is_resizable") return static_cast<bool>(gtk_window_get_resizable(window));
  if (name == "window|is_maximizable") return target->config.maximizable;
  if (name == "window|is_minimizable") return target->config.minimizable;
  if (name == "window|is_closable") return static_cast<bool>(gtk_window_get_deletable(window));
  if (name == "window|is_enabled") return static_cast<bool>(gtk_widget_get_sensitive(target->window));
  if (name == "window|is_always_on_top") return has(GDK_WINDOW_STATE_ABOVE);
  if (name == "window|title") return std::string(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
  if (name == "window|theme") return effective_theme(*target) == WindowTheme::dark ? "dark" : "light";
  if (name == "window|scale_factor") return static_cast<double>(scale);
  if (name == "window|inner_size" || name == "window|outer_size" || name == "webview|webview_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return nlohmann::json{{"width", width * scale}, {"height", height * scale}};
  }
  if (name == "window|inner_position" || name == "window|outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return nlohmann::json{{"x", x * scale}, {"y", y * scale}};
  }
  if (name == "webview|webview_position") return nlohmann::json{{"x", 0}, {"y", 0}};
  GdkDisplay* display = gtk_widget_get_display(target->window);
  if (name == "window|current_monitor") {
    GdkWindow* gdk_window = gtk_widget_get_window(target->window);
    return gtkshell_monitor(gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : gdk_display_get_primary_monitor(display));
  }
  if (name == "window|primary_monitor") {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    return gtkshell_monitor(primary ? primary : gdk_display_get_monitor(display, 0));
  }
  if (name == "window|available_monitors") {
    nlohmann::json monitors = nlohmann::json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) monitors.push_back(gtkshell_monitor(gdk_display_get_monitor(display, i)));
    return monitors;
  }
  if (name == "window|cursor_position") {
    int x = 0, y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return nlohmann::json{{"x", x * scale}, {"y", y * scale}};
  }

  if (name == "window|minimize") {
    if (target->config.minimizable) gtk_window_iconify(window);
    return nullptr;
  }
  if (name == "window|toggle_maximize" || name == "window|internal_toggle_maximize") {
    if (name == "window|internal_toggle_maximize" && !(target->config.maximizable && gtk_window_get_resizable(window))) return nullptr;
    if (has(GDK_WINDOW_STATE_MAXIMIZED)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return nullptr;
  }
  if (name == "window|close") {
    if (!on_close_request(*target)) gtk_widget_destroy(target->window);
    return nullptr;
  }
  if (name == "window|destroy") {
    gtk_widget_destroy(target->window);
    return nullptr;
  }
  if (name == "window|start_dragging") {
    GdkEvent* press = target->last_press;
    if (press == nullptr) return std::unexpected(nlohmann::json("no pointer press to drag with"));
    gtk_window_begin_move_drag(window, static_cast<int>(press->button.button), static_cast<int>(press->button.x_root),
                               static_cast<int>(press->button.y_root), press->button.time);
    return nullptr;
  }
  return std::unexpected(command_not_found_text(request.command));
}

void GtkShell::enqueue(ShellWindow& w, nlohmann::json delivery) {
  w.queue.push_back(std::move(delivery));
  flush(w);
}

void GtkShell::flush(ShellWindow& w) {
  if (!w.poll || w.queue.empty()) return;
  nlohmann::json batch = nlohmann::json::array();
  for (auto& item : w.queue) batch.push_back(std::move(item));
  w.queue.clear();
  auto poll = std::move(w.poll);
  poll->answer(base::json::to_string(batch));
}

void GtkShell::deliver_event(const std::optional<std::string>& label, const std::string& event, const nlohmann::json& payload) {
  for (auto& [name, w] : windows_) {
    if (w->destroyed || (label && *label != name) || !w->listens(event)) continue;
    enqueue(*w, event_delivery(event, payload));
  }
}

void GtkShell::deliver_channel(const std::shared_ptr<PageLife>& life, std::uint64_t generation, std::string label, std::uint64_t id,
                               nlohmann::json message) {
  ShellWindow* w = find(label);
  if (w == nullptr || w->life != life || life->generation.load() != generation) return;
  enqueue(*w, channel_delivery(id, message));
}

bool GtkShell::on_close_request(ShellWindow& w) {
  bool prevent = false;
  window_event(WindowEvent{w.config.label, WindowEvent::Kind::close_requested, 0, 0, 0, 0, false, WindowTheme::light, &prevent});
  if (prevent) return true;
  if (w.listens(kCloseRequestedEvent)) {
    enqueue(w, event_delivery(kCloseRequestedEvent, nullptr));
    return true;
  }
  return false;
}

void GtkShell::on_destroyed(ShellWindow& w) {
  if (w.destroyed) return;
  w.destroyed = true;
  w.life->gone.store(true);
  w.life->generation.fetch_add(1);
  if (w.poll) {
    w.poll->answer("[]");
    w.poll.reset();
  }
  if (w.last_press) {
    gdk_event_free(w.last_press);
    w.last_press = nullptr;
  }
  if (w.renewal != 0) {
    g_source_remove(w.renewal);
    w.renewal = 0;
  }
  uncover(w);
  const std::string label = w.config.label;
  window_event(WindowEvent{label, WindowEvent::Kind::destroyed});
  deliver_event(std::nullopt, std::string(kDestroyedEvent), nlohmann::json{{"label", label}});
  // The web view and its context go with the window; the record goes later,
  // outside the signal.
  post([this, label] {
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second->destroyed) {
      // WebKit may keep the content manager longer than the record.
      g_signal_handlers_disconnect_by_data(it->second->content, it->second.get());
      g_object_unref(it->second->content);
      g_object_unref(it->second->web_context);
      if (it->second->css != nullptr) g_object_unref(it->second->css);
      windows_.erase(it);
    }
    if (!ending_ && windows_.empty()) exit_requested(std::nullopt);
  });
}

void GtkShell::on_configure(ShellWindow& w, int width, int height, int x, int y) {
  if (width != w.width || height != w.height) {
    w.width = width;
    w.height = height;
    window_event(WindowEvent{w.config.label, WindowEvent::Kind::resized, width, height});
    if (w.listens(kResizedEvent)) enqueue(w, event_delivery(kResizedEvent, {{"width", width}, {"height", height}}));
  }
  if (x != w.x || y != w.y) {
    w.x = x;
    w.y = y;
    window_event(WindowEvent{w.config.label, WindowEvent::Kind::moved, 0, 0, x, y});
    if (w.listens(kMovedEvent)) enqueue(w, event_delivery(kMovedEvent, {{"x", x}, {"y", y}}));
  }
}

void GtkShell::on_state(ShellWindow& w, GdkWindowState state) {
  const bool size_state_changed = ((w.state ^ state) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
  w.state = state;
  // Minimising keeps the size; say so to a page that waits for the resize event.
  if (size_state_changed && w.listens(kResizedEvent)) {
    enqueue(w, event_delivery(kResizedEvent, {{"width", w.width}, {"height", w.height}}));
  }
}

void GtkShell::on_focus(ShellWindow& w, bool focused) {
  window_event(WindowEvent{w.config.label, WindowEvent::Kind::focused, 0, 0, 0, 0, focused});
  const std::string_view event = focused ? kFocusEvent : kBlurEvent;
  if (w.listens(event)) enqueue(w, event_delivery(event, nullptr));
}

void GtkShell::set_theme(std::string_view label, std::optional<WindowTheme> theme) {
  ShellWindow* w = find(label);
  if (w == nullptr) return;
  const WindowTheme before = effective_theme(*w);
  w->theme = theme;
  const WindowTheme after = effective_theme(*w);
  GtkSettings* settings = gtk_settings_get_default();
  // The web view's prefers-color-scheme follows GTK's dark preference.
  g_signal_handlers_block_by_func(settings, reinterpret_cast<gpointer>(gtkshell_on_theme_setting), this);
  g_object_set(settings, "gtk-application-prefer-dark-theme", after == WindowTheme::dark ? TRUE : FALSE, nullptr);
  g_signal_handlers_unblock_by_func(settings, reinterpret_cast<gpointer>(gtkshell_on_theme_setting), this);
  if (before != after) {
    window_event(WindowEvent{w->config.label, WindowEvent::Kind::theme_changed, 0, 0, 0, 0, false, after});
    if (w->listens(kThemeChangedEvent)) enqueue(*w, event_delivery(kThemeChangedEvent, after == WindowTheme::dark ? "dark" : "light"));
  }
}

std::expected<void, std::string> GtkShell::set_background(std::string_view label, Rgba color) {
  ShellWindow* w = find(label);
  if (w == nullptr) return std::unexpected(std::string("window not found"));
  if (w->css != nullptr) gtkshell_load_background(w->css, color);
  w->background = color;
  const GdkRGBA background{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
  webkit_web_view_set_background_color(w->view, &background);
  return {};
}

void GtkShell::on_system_theme() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  system_prefers_dark_ = dark != FALSE;
  for (auto& [label, w] : windows_) {
    if (w->destroyed || w->theme) continue;
    const WindowTheme theme = dark ? WindowTheme::dark : WindowTheme::light;
    window_event(WindowEvent{label, WindowEvent::Kind::theme_changed, 0, 0, 0, 0, false, theme});
    if (w->listens(kThemeChangedEvent)) enqueue(*w, event_delivery(kThemeChangedEvent, dark ? "dark" : "light"));
  }
}

void GtkShell::exit_requested(std::optional<int> code) {
  if (ending_) return;
  bool prevent = false;
  if (config_.on_run_event) config_.on_run_event(*this, RunEvent{RunEvent::Kind::exit_requested, code, &prevent});
  // An exit that carries a code always ends the loop.
  if (prevent && !code) return;
  exit_code_ = code.value_or(0);
  if (loop_) g_main_loop_quit(loop_);
}

void GtkShell::accept_second_instance() {
  auto launch = guard_.accept_one();
  if (!launch || !config_.on_second_instance) return;
  config_.on_second_instance(*this, std::move(launch->arguments), std::move(launch->working_directory));
}

int GtkShell::run() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  system_prefers_dark_ = dark != FALSE;
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(gtkshell_on_theme_setting), this);

  guint guard_source = 0;
  if (guard_.descriptor() >= 0) guard_source = g_unix_fd_add(guard_.descriptor(), G_IO_IN, gtkshell_on_guard, this);

  loop_ = g_main_loop_new(nullptr, FALSE);
  // The clipboard's file list, read by the commands from workers.
  manage(gtk_clipboard([](std::function<void()> task) { gtkshell_post(std::move(task)); }));
  post([this] {
    if (config_.setup) {
      if (auto done = config_.setup(*this); !done) {
        std::fprintf(stderr, "kestrova: %s\n", done.error().c_str());
        exit_code_ = 1;
        g_main_loop_quit(loop_);
        return;
      }
    }
    if (config_.on_run_event) config_.on_run_event(*this, RunEvent{RunEvent::Kind::ready, std::nullopt, nullptr});
  });
  g_main_loop_run(loop_);

  ending_ = true;
  if (guard_source != 0) g_source_remove(guard_source);
  g_signal_handlers_disconnect_by_data(settings, this);
  for (auto& [label, w] : windows_) {
    if (!w->destroyed) gtk_widget_destroy(w->window);
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  if (config_.on_loop_ended) config_.on_loop_ended();
  return exit_code_;
}

// ---------------------------------------------------------------------------
// Native dialogs on the window thread.

GtkFileFilter* gtkshell_filter(const FileFilter& filter) {
  GtkFileFilter* native = gtk_file_filter_new();
  gtk_file_filter_set_name(native, filter.name.c_str());
  for (const std::string& extension : filter.extensions) gtk_file_filter_add_pattern(native, ("*." + extension).c_str());
  return native;
}

DialogAnswer gtkshell_run_dialog(const DialogRequest& request) {
  if (const auto* message = std::get_if<MessageRequest>(&request)) {
    const GtkMessageType type = message->kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                : message->kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                        : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", message->message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), message->title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return std::vector<std::filesystem::path>{};
  }
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title;
  bool multiple = false;
  if (const auto* folder = std::get_if<FolderRequest>(&request)) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    title = folder->title;
    multiple = folder->multiple;
  } else if (const auto* open = std::get_if<OpenFilesRequest>(&request)) {
    title = open->title;
    multiple = open->multiple;
  } else if (const auto* save = std::get_if<SaveRequest>(&request)) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    title = save->title;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, multiple);
  const std::vector<FileFilter>* filters = nullptr;
  if (const auto* open = std::get_if<OpenFilesRequest>(&request)) filters = &open->filters;
  if (const auto* save = std::get_if<SaveRequest>(&request)) {
    filters = &save->filters;
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (!save->file_name.empty()) gtk_file_chooser_set_current_name(files, save->file_name.c_str());
    if (save->start) gtk_file_chooser_set_current_folder(files, save->start->c_str());
  }
  if (const auto* folder = std::get_if<FolderRequest>(&request); folder && folder->start) {
    gtk_file_chooser_set_current_folder(files, folder->start->c_str());
  }
  if (filters) {
    for (const FileFilter& filter : *filters) gtk_file_chooser_add_filter(files, gtkshell_filter(filter));
  }
  std::vector<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(files);
    for (GSList* item = names; item != nullptr; item = item->next) {
      chosen.emplace_back(static_cast<char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(names);
  }
  g_object_unref(chooser);
  return chosen;
}

DialogAnswer GtkDialogs::show(const DialogRequest& request) {
  // On the window thread itself (the set-up hook) the dialog runs its own
  // modal loop in place.
  if (std::this_thread::get_id() == window_thread_) return gtkshell_run_dialog(request);
  auto answer = std::make_shared<std::promise<DialogAnswer>>();
  auto future = answer->get_future();
  gtkshell_post([answer, request] { answer->set_value(gtkshell_run_dialog(request)); });
  return future.get();
}

}  // namespace

int run_shell(ShellConfig config) {
  std::vector<std::string> arguments = config.arguments;
  char* cwd = g_get_current_dir();
  SecondLaunch launch{arguments, cwd ? cwd : ""};
  g_free(cwd);

  auto shell = std::make_unique<GtkShell>(std::move(config));
  auto outcome = SingleInstanceGuard::acquire(shell->identifier(), launch, shell->guard());
  if (outcome && *outcome == SingleInstanceGuard::Outcome::handed_over) return 0;
  if (!outcome) std::fprintf(stderr, "kestrova: %s\n", outcome.error().c_str());

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "无法启动 Kestrova\n");
    return 101;
  }
  const int code = shell->run();
  const bool restart = shell->restart_requested();
  shell.reset();
  if (restart) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The program starts again with the mask it was started with, which it
    // then keeps as its user's.
    ::umask(static_cast<mode_t>(platform::user_creation_mask()));
    ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "kestrova: restart failed\n");
    return 1;
  }
  return code;
}

}  // namespace kestrova::desktop::window
