// The client's web process extension. It answers one message of the shell, "release-memory",
// sent when none of the client's windows has been on screen for a moment: the pages no longer
// need what a dictation left behind (the HUD's script garbage, the code compiled for its
// animation, decoded images, style caches), and the script engine collects only when a page
// allocates again, so a client resting in the tray would keep it for good.
//
// WebKitGTK offers no call for this. WebKit's own memory-pressure routine does exactly this
// work when the system runs short; it is looked up by name at run time, so a WebKit without it
// still loads this extension, which then falls back to the public collector hint (which only
// hastens the script engine's next full collection) and gives back the C heap's free pages.
//
// The reply carries what was done and the process's private memory before and after, in kB.
#include <dlfcn.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kMessage = "release-memory";

// WTF::MemoryPressureHandler::singleton() and its releaseMemory(Critical, Synchronous); both
// enums are one byte, passed as integers.
using Singleton = void* (*)();
using ReleaseMemory = void (*)(void* handler, bool critical, bool synchronous);
constexpr const char* kSingleton = "_ZN3WTF21MemoryPressureHandler9singletonEv";
constexpr const char* kReleaseMemory =
    "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE";

// The process's own pages (private clean and dirty), in kB; 0 when unreadable.
guint64 private_kb() {
  FILE* file = std::fopen("/proc/self/smaps_rollup", "re");
  if (file == nullptr) return 0;
  guint64 total = 0;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "Private_Clean: %llu kB", &kb) == 1 ||
        std::sscanf(line, "Private_Dirty: %llu kB", &kb) == 1)
      total += kb;
  }
  std::fclose(file);
  return total;
}

const char* release(WebKitWebPage* page) {
  static const auto singleton = reinterpret_cast<Singleton>(dlsym(RTLD_DEFAULT, kSingleton));
  static const auto release_memory =
      reinterpret_cast<ReleaseMemory>(dlsym(RTLD_DEFAULT, kReleaseMemory));
  if (singleton != nullptr && release_memory != nullptr) {
    // Critical: compiled code and the caches go too, not only garbage. Synchronous: done
    // before the reply, which then says what it freed.
    release_memory(singleton(), true, true);
    return "memory-pressure routine";
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context =
      frame != nullptr ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context != nullptr) JSGarbageCollect(context);
  malloc_trim(0);
  return "collector hint";
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kMessage) != 0) return FALSE;
  const guint64 before = private_kb();
  const gint64 start = g_get_monotonic_time();
  const char* how = release(page);
  const gint64 took = g_get_monotonic_time() - start;
  const guint64 after = private_kb();
  webkit_user_message_send_reply(
      message,
      webkit_user_message_new(kMessage, g_variant_new("(sttx)", how, before, after, took)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
