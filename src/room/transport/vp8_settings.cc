#include "room/transport/vp8_settings.h"

#include <algorithm>

namespace qrvl::room::transport {

// Measured with libvpx 1.12 on a 1080p picture whose every pixel changes 30 times a second, at
// 9 Mbit/s for the full layer and 2.25 Mbit/s for the half one (quantizer on VP8's 0-127 scale);
// bench/screen_rate.py shows the same beside the official SDK publisher.
// - Speed 10, fixed (negative: libvpx's own choice by time follows the machine's load). At 16, the
//   fastest, the full layer's quantizer sits near 84 and the half layer's near 86; at 10 they are
//   64 and 40 for about 4 ms and 1 ms more a picture. Above 10 the full layer coarsens steeply
//   (11: 65, 12: 70); below it barely gains (8: 64, 6: 63 for a sixth more time).
// - One thread. libvpx's VP8 row threads wait for each other by spinning: two cost a fifth to two
//   fifths more CPU than one, for a coarser picture (65, not 64); one encodes a 1080p picture in
//   about 18 ms.
// - Static threshold 300 on screen content: blocks that barely change (most of a shared screen) are
//   skipped; 1000 skips real changes (the picture loses 1.5 dB where it moves). libvpx's
//   screen-content mode is not reachable through vp8enc; run through libvpx directly it changes the
//   full layer's quantizer by under 1 and coarsens the half layer's (86 to 101 at speed 16).
// - Noise sensitivity off: the denoiser costs a fifth more time, gains nothing and smooths text.
// - One token partition: more only help threads.
// - Error resilience, undershoot, overshoot, the frame dropper and the quantizer bounds change
//   neither the quantizer nor the time at these rates: they stay as they were.
Vp8Settings vp8_settings(const Vp8LayerSpec& layer, bool screencast, bool drop_frames) {
  Vp8Settings s;
  s.cpu_used = -10;
  s.threads = 1;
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
