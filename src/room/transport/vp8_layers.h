#pragma once
// The sending elements of a VP8 track inside a connection's pipeline: per simulcast layer an
// appsrc fed with that layer's pictures, a vp8enc and an rtpvp8pay; the layers merged by an
// rtpfunnel into one webrtcbin sink pad.

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "room/transport/source_internal.h"
#include "room/transport/vp8_settings.h"

namespace qrvl::room::transport {

inline constexpr int kVp8Payload = 96;

// The size of a half layer's picture: half of each side, even, at least 2.
uint32_t half_size(uint32_t v);

// One layer's elements. The references are the holder's, dropped by Vp8Elements::release().
struct Vp8LayerElements {
  GstElement* appsrc = nullptr;
  GstElement* enc = nullptr;
  GstPad* enc_src = nullptr;  // where key frames are asked for
  uint32_t ssrc = 0;
  int min_quantizer = 0, coarse_min_quantizer = 0;  // its quantizer floors (vp8_settings)
};

struct Vp8Elements {
  std::vector<Vp8LayerElements> layers;  // in the order of the specs
  std::vector<GstElement*> mid_exts;     // the payloaders' mid header extensions (references)
  GstPad* sink_pad = nullptr;            // webrtcbin's request pad (reference)
  std::string cid;                       // the transceiver's name: the track id
  // Drops every reference; the elements stay wherever they are.
  void release();
};

// Builds the layers of `specs` in link.pipeline for pictures of width × height, links them to a
// new webrtcbin sink pad and brings them to the pipeline's state. On failure the pipeline is left
// as it was found: no element added, no pad requested.
Result<Vp8Elements> add_vp8_elements(const PeerLink& link, const std::vector<Vp8LayerSpec>& specs, uint32_t width,
                                     uint32_t height, bool screencast, bool drop_frames);

}  // namespace qrvl::room::transport
