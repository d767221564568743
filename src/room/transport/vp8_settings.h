#pragma once
// How each simulcast layer's libvpx encoder (GStreamer's vp8enc) is set up: one place for the
// real-time screen-share tuning and the reasons behind it.

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace qrvl::room::transport {

// One simulcast layer as published.
struct Vp8LayerSpec {
  std::string rid;         // empty without simulcast
  uint32_t quality = 2;    // LiveKit's video quality: 0 low, 2 high
  bool half = false;       // half the picture's width and height
  uint64_t max_bitrate = 0;
};

struct Vp8Settings {
  int cpu_used = 0;           // negative: that speed, always; positive: libvpx picks one by time
  int threads = 1;
  int static_threshold = 0;   // blocks changing less than this are skipped
  int noise_sensitivity = 0;  // denoiser strength, 0 off
  int token_partitions = 0;   // log2 of their number
  int error_resilient = 0;
  int undershoot_pct = 0;
  int overshoot_pct = 0;
  int dropframe_threshold = 0;  // the frame dropper, in % of the buffer; 0 off
  int min_quantizer = 0;
  int coarse_min_quantizer = 0;  // the floor of a layer just tried again after a rest
  int max_quantizer = 0;
  int buffer_initial_ms = 0, buffer_optimal_ms = 0, buffer_ms = 0;
  uint64_t target_bitrate = 0;
};

// `screencast`: the source is screen content; `drop_frames`: the track may lose frames rather than
// resolution (it maintains resolution).
Vp8Settings vp8_settings(const Vp8LayerSpec& layer, bool screencast, bool drop_frames);

// Real-time CBR with on-demand key frames, set up as `s` says.
void apply_vp8_settings(GstElement* vp8enc, const Vp8Settings& s);

}  // namespace qrvl::room::transport
