// The window's own web-process extension: it keeps the web process's heap
// small once a page is at rest. Loaded by WebKitGTK into every web process of
// the shell's web context (gtk_shell.cpp names its folder).
//
// At its start malloc takes no arena beyond two: the threads that start
// later share them instead of each growing an arena of its own whose freed
// pages stay mapped (the threads started before the extension keep theirs),
// and big blocks always get mappings of their own (below). A few seconds
// after a page's document has loaded (again after each load, the sign-in's
// reload among them) the script heap is collected and the freed heap pages
// are handed back to the system, once per load. The page
// asks for the same once it has let go of content (a closed tab, the
// settings closed) through kestrovaReleaseMemory(), a function of its main
// frame: what that content held (a research reader's whole frame, its
// document, its layers) stays in the process until a full collection finds
// it unreachable, and the engine runs none by itself while the page is at
// rest.
//
// With KESTROVA_WEB_MEMORY_STATISTICS set in its environment (the memory
// bench sets it) the main frame also gets kestrovaMemoryStatistics(): the
// script heap collected in full, then its figures as JSON text (its size,
// its objects and their count by type), to tell what a page keeps.

#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

namespace {

// Blocks from this size up get mappings of their own, unmapped when freed.
// Fixed, not left to malloc: its threshold otherwise rises to the largest
// block freed so far (up to 32 MiB), and from then on the big buffers of
// drawing and of the page's content are cut from the heap, whose pages stay
// with the process wherever a small block still lives beside them.
constexpr int kMmapThreshold = 256 * 1024;

// From a page's document loaded to its collection: the front end's first
// requests and renders are done by then.
constexpr guint kSettleSeconds = 3;
// From the page's last request to its collection: the content it closed has
// left the document and its last frame has been drawn.
constexpr guint kRequestSeconds = 2;
// The page's function, on its main frame's global object.
constexpr char kReleaseFunction[] = "kestrovaReleaseMemory";

// The script engine's full collection, run at once (an export of its
// library without a header of the platform's: looked up, not linked, so
// that an engine without it still loads the extension). Without it the
// public JSGarbageCollect is left, which only tells the engine that objects
// were let go: it collects whenever its own heuristics say so.
using CollectNow = void (*)(JSContextRef);
CollectNow collect_now = nullptr;

// The engine's figures of its heap (the same library's export, also without
// a header of the platform's).
using HeapStatistics = JSObjectRef (*)(JSContextRef);
HeapStatistics heap_statistics = nullptr;
constexpr char kStatisticsFunction[] = "kestrovaMemoryStatistics";

// The pending collection of a page; the page holds it as its data.
struct Settle {
  WebKitWebPage* page = nullptr;
  guint source = 0;
};

constexpr char kSettleKey[] = "kestrova-settle";

// The script engine's C API reaches the heap through the main frame's
// global context (the process's one script heap); the GLib API has no
// collection of its own, and these calls are the platform's only way to it.
JSGlobalContextRef page_context(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = frame != nullptr ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return context;
}

void collect_heap(JSGlobalContextRef context) {
  if (collect_now != nullptr) {
    collect_now(context);
  } else {
    JSGarbageCollect(context);
  }
}

gboolean collect(gpointer data) {
  auto* settle = static_cast<Settle*>(data);
  settle->source = 0;
  if (JSGlobalContextRef context = page_context(settle->page)) collect_heap(context);
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void forget(gpointer data) {
  auto* settle = static_cast<Settle*>(data);
  if (settle->source != 0) g_source_remove(settle->source);
  delete settle;
}

// The page's collection `seconds` from now; one already pending moves there.
void schedule(WebKitWebPage* page, guint seconds) {
  auto* settle = static_cast<Settle*>(g_object_get_data(G_OBJECT(page), kSettleKey));
  if (settle == nullptr) {
    settle = new Settle{page, 0};
    g_object_set_data_full(G_OBJECT(page), kSettleKey, settle, forget);
  }
  if (settle->source != 0) g_source_remove(settle->source);
  settle->source = g_timeout_add_seconds(seconds, collect, settle);
}

void on_document_loaded(WebKitWebPage* page, gpointer) {
  schedule(page, kSettleSeconds);
}

// kestrovaReleaseMemory(): the collection a moment later, never inside the
// page's own call.
void on_release_requested(gpointer data) {
  schedule(static_cast<WebKitWebPage*>(data), kRequestSeconds);
}

// kestrovaMemoryStatistics(): the heap's figures as JSON text, after a full collection.
char* on_statistics_requested(gpointer data) {
  JSGlobalContextRef context = page_context(static_cast<WebKitWebPage*>(data));
  if (context == nullptr || heap_statistics == nullptr) return g_strdup("null");
  collect_heap(context);
  JSStringRef json = JSValueCreateJSONString(context, heap_statistics(context), 0, nullptr);
  if (json == nullptr) return g_strdup("null");
  const size_t size = JSStringGetMaximumUTF8CStringSize(json);
  char* text = static_cast<char*>(g_malloc(size));
  JSStringGetUTF8CString(json, text, size);
  JSStringRelease(json);
  return text;
}

// Each new global object of the page's main frame gets the functions; the
// research pages in frames of their own do not.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(context, kReleaseFunction, G_CALLBACK(on_release_requested), page, nullptr,
                                              G_TYPE_NONE, 0);
  jsc_context_set_value(context, kReleaseFunction, function);
  g_object_unref(function);
  if (heap_statistics != nullptr) {
    JSCValue* statistics = jsc_value_new_function(context, kStatisticsFunction, G_CALLBACK(on_statistics_requested), page,
                                                  nullptr, G_TYPE_STRING, 0);
    jsc_context_set_value(context, kStatisticsFunction, statistics);
    g_object_unref(statistics);
  }
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  collect_now = reinterpret_cast<CollectNow>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  if (g_getenv("KESTROVA_WEB_MEMORY_STATISTICS") != nullptr) {
    heap_statistics = reinterpret_cast<HeapStatistics>(dlsym(RTLD_DEFAULT, "JSGetMemoryUsageStatistics"));
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}
