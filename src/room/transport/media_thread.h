#pragma once
// GStreamer start-up and the client's one GLib main loop thread ("room-media"), on which bus messages,
// timers and work handed off from GStreamer callbacks run.

#include <functional>

#include "base/error.h"

namespace qrvl::room::transport {

// gst_init and the media thread, once per process.
Status ensure_media_runtime();

// Runs `fn` on the media thread (never inline). Safe from any thread, GStreamer callbacks included.
void post_to_media_thread(std::function<void()> fn);

// Calls `fn` every `interval_ms` on the media thread while it returns true.
void every_ms_on_media_thread(unsigned interval_ms, std::function<bool()> fn);

}  // namespace qrvl::room::transport
