// The window's own web-process extension: it keeps the web process's heap
// small once a page is at rest. Loaded by WebKitGTK into every web process of
// the shell's web context (gtk_shell.cpp names its folder).
//
// At its start malloc takes no arena beyond two: the threads that start
// later share them instead of each growing an arena of its own whose freed
// pages stay mapped (the threads started before the extension keep theirs).
// A few seconds after a page's document has loaded (again after each load,
// the sign-in's reload among them) the script heap is collected and the
// freed heap pages are handed back to the system, once per load.

#include <JavaScriptCore/JavaScript.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

namespace {

// From a page's document loaded to its collection: the front end's first
// requests and renders are done by then.
constexpr guint kSettleSeconds = 3;

// The pending collection of a page; the page holds it as its data.
struct Settle {
  WebKitWebPage* page = nullptr;
  guint source = 0;
};

constexpr char kSettleKey[] = "kestrova-settle";

gboolean collect(gpointer data) {
  auto* settle = static_cast<Settle*>(data);
  settle->source = 0;
  // The script engine's C API collects through the main frame's global
  // context (the process's one script heap); the GLib API has no collection
  // of its own, and these two calls are the platform's only way to it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(settle->page);
  JSGlobalContextRef context = frame != nullptr ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context != nullptr) JSGarbageCollect(context);
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void forget(gpointer data) {
  auto* settle = static_cast<Settle*>(data);
  if (settle->source != 0) g_source_remove(settle->source);
  delete settle;
}

void on_document_loaded(WebKitWebPage* page, gpointer) {
  auto* settle = static_cast<Settle*>(g_object_get_data(G_OBJECT(page), kSettleKey));
  if (settle == nullptr) {
    settle = new Settle{page, 0};
    g_object_set_data_full(G_OBJECT(page), kSettleKey, settle, forget);
  }
  // A load that follows before the last one's collection moves it.
  if (settle->source != 0) g_source_remove(settle->source);
  settle->source = g_timeout_add_seconds(kSettleSeconds, collect, settle);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  mallopt(M_ARENA_MAX, 2);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
