/*
 * Runs one process-wide GLib main loop on a detached "room-media" thread and lets other threads
 * queue one-shot or repeating work onto it. ensure_media_runtime must succeed first: it
 * initialises GStreamer once, checks that the needed elements exist, and creates the context, and
 * until that context exists posted work is silently dropped.
 */
#include "room/transport/media_thread.h"

#include <gst/gst.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/thread.h"
#include "base/tsan.h"

namespace qrvl::room::transport {
namespace {

// Written only inside the call_once.
GMainContext* g_context = nullptr;

// The work is handed over through the GMainContext's lock, which TSan does not see (base/tsan.h).
gboolean run_once(gpointer data) {
  tsan_taken_over(data);
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  // Removing the source makes GLib run the destroy notify, which deletes the function.
  return G_SOURCE_REMOVE;
}

gboolean run_repeat(gpointer data) {
  tsan_taken_over(data);
  auto* fn = static_cast<std::function<bool()>*>(data);
  return (*fn)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

Status ensure_media_runtime() {
  static std::once_flag once;
  // The first outcome is remembered, so every later call returns the same error without retrying.
  static std::optional<Error> failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = Error(std::string("GStreamer failed to start: ") + (err ? err->message : "unknown error"));
      if (err) g_error_free(err);
      return;
    }
    // Only the factories are looked up; nothing is instantiated.
    for (const char* name : {"webrtcbin", "vp8enc", "rtpvp8pay", "rtpfunnel", "appsrc", "videoscale"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (!f) {
        failure = Error(std::string("GStreamer element missing: ") + name);
        return;
      }
      gst_object_unref(f);
    }
    g_context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(g_context, FALSE);
    auto st = spawn_detached("room-media", [loop] {
      g_main_context_push_thread_default(g_context);
      g_main_loop_run(loop);
    });
    if (!st) failure = st.error();
  });
  if (failure) return *failure;
  return {};
}

void post_to_media_thread(std::function<void()> fn) {
  if (!g_context) return;
  // The function is moved to the heap because the callback receives only a pointer, and it is
  // freed by the destroy notify after its single run.
  auto* data = new std::function<void()>(std::move(fn));
  tsan_handed_over(data);
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_once, data, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(src, g_context);
  g_source_unref(src);
}

// The first call comes after interval_ms, and returning false stops the repetition and frees the
// function.
void every_ms_on_media_thread(unsigned interval_ms, std::function<bool()> fn) {
  if (!g_context) return;
  GSource* src = g_timeout_source_new(interval_ms);
  auto* data = new std::function<bool()>(std::move(fn));
  tsan_handed_over(data);
  g_source_set_callback(src, run_repeat, data, [](gpointer d) { delete static_cast<std::function<bool()>*>(d); });
  g_source_attach(src, g_context);
  g_source_unref(src);
}

}  // namespace qrvl::room::transport
