#include "room/transport/vp8_settings.h"

#include <algorithm>
#include <thread>

namespace qrvl::room::transport {

// Real-time CBR at libvpx's fastest speed: at speed 6 a changing 1080p picture takes longer than a
// frame interval on a busy machine and the layer's queue drops every other frame. Two threads for
// the full layer: more only spin on row locks. Screen content: skip static blocks.
Vp8Settings vp8_settings(const Vp8LayerSpec& layer, bool screencast, bool drop_frames) {
  Vp8Settings s;
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  s.cpu_used = 16;
  s.threads = std::min(cores, layer.half ? 1 : 2);
  s.static_threshold = screencast ? 300 : 0;
  s.noise_sensitivity = 0;
  s.token_partitions = 0;
  s.error_resilient = 1;  // default
  s.undershoot_pct = 50;
  s.overshoot_pct = 15;
  s.dropframe_threshold = drop_frames ? 30 : 0;
  s.min_quantizer = 4;  // vp8enc's own
  // After a rest libvpx takes the gap for the length of one frame and spends seconds of bits on
  // the first pictures; held to a coarse quantizer they stay small.
  s.coarse_min_quantizer = 50;
  s.max_quantizer = 56;
  s.buffer_initial_ms = 500;
  s.buffer_optimal_ms = 600;
  s.buffer_ms = 1000;
  s.target_bitrate = layer.max_bitrate;
  return s;
}

void apply_vp8_settings(GstElement* enc, const Vp8Settings& s) {
  // Never resize to save bits: the layers keep their sizes.
  g_object_set(enc, "deadline", static_cast<gint64>(1), "lag-in-frames", 0, "end-usage", 1 /* cbr */,
               "keyframe-max-dist", 100000, "resize-allowed", FALSE, "cpu-used", s.cpu_used, "threads", s.threads,
               "static-threshold", s.static_threshold, "noise-sensitivity", s.noise_sensitivity, "token-partitions",
               s.token_partitions, "error-resilient", s.error_resilient, "undershoot", s.undershoot_pct, "overshoot",
               s.overshoot_pct, "dropframe-threshold", s.dropframe_threshold, "min-quantizer", s.min_quantizer,
               "max-quantizer", s.max_quantizer, "buffer-initial-size", s.buffer_initial_ms, "buffer-optimal-size",
               s.buffer_optimal_ms, "buffer-size", s.buffer_ms, "target-bitrate",
               static_cast<int>(std::min<uint64_t>(s.target_bitrate, INT32_MAX)), nullptr);
}

}  // namespace qrvl::room::transport
