/*
 * Builds a VP8 track's sending elements: appsrc, vp8enc and rtpvp8pay per layer, with an rtpfunnel
 * and capsfilter in front of one webrtcbin sink pad under simulcast. Taken and ElementScope
 * together undo every early return. The scope takes the elements back out, and Taken releases the
 * requested pad and drops the references gathered for Vp8Elements. Only once the pad is linked and
 * the states are synced are both disarmed.
 */
#include "room/transport/vp8_layers.h"

#include <gst/webrtc/webrtc.h>

#include <algorithm>

#include "room/transport/i420_gst.h"

namespace qrvl::room::transport {
namespace {

// What attach has taken so far, given back unless it succeeds.
struct Taken {
  Vp8Elements elements;
  GstElement* webrtcbin = nullptr;
  bool done = false;
  ~Taken() {
    if (done) return;
    // The request pad is given back to webrtcbin before release() drops this side's reference to
    // it.
    if (elements.sink_pad) gst_element_release_request_pad(webrtcbin, elements.sink_pad);
    elements.release();
  }
};

// appsrc → vp8enc → rtpvp8pay for one layer, not yet linked onwards.
Result<GstElement*> add_layer(ElementScope& scope, const PeerLink& link, const Vp8LayerSpec& spec, uint32_t width,
                              uint32_t height, bool screencast, bool drop_frames, Taken& taken) {
  GstElement* appsrc = scope.make("appsrc");
  GstElement* enc = scope.make("vp8enc");
  GstElement* pay = scope.make("rtpvp8pay");
  // Whatever was made is taken out again by the scope when the error returns.
  if (!appsrc || !enc || !pay) return Error("GStreamer elements for VP8 could not be made");
  // A half layer of 1280×720 gets 640×360 pictures.
  GstCaps* caps = i420_caps(spec.half ? half_size(width) : width, spec.half ? half_size(height) : height);
  // Its own streaming thread; while the encoder is busy the oldest waiting picture gives way.
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", caps,
               "max-buffers", static_cast<guint64>(2), "max-bytes", static_cast<guint64>(0), "leaky-type",
               2 /* downstream */, "block", FALSE, nullptr);
  gst_caps_unref(caps);
  const Vp8Settings settings = vp8_settings(spec, screencast, drop_frames);
  apply_vp8_settings(enc, settings);
  Vp8LayerElements l;
  l.min_quantizer = settings.min_quantizer;
  l.coarse_min_quantizer = settings.coarse_min_quantizer;
  // Each layer has its own SSRC, so a PLI or FIR naming one can be traced to its encoder.
  l.ssrc = link.new_ssrc();
  g_object_set(pay, "picture-id-mode", 2 /* 15-bit */, "mtu", 1200u, "pt", static_cast<guint>(kVp8Payload), "ssrc",
               l.ssrc, nullptr);
  add_payloader_extensions(pay, spec.rid, taken.elements.mid_exts);
  l.appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  l.enc = GST_ELEMENT(gst_object_ref(enc));
  l.enc_src = gst_element_get_static_pad(enc, "src");
  // Stored before linking, so a failed link below still has these references dropped by Taken.
  taken.elements.layers.push_back(l);
  if (!gst_element_link_many(appsrc, enc, pay, nullptr)) return Error("the VP8 elements could not be linked");
  return pay;
}

// A new webrtcbin sink pad with `last` linked to it, sent only, with retransmissions.
Status link_to_webrtcbin(const PeerLink& link, GstElement* last, Taken& taken) {
  GstPadTemplate* templ = gst_element_get_pad_template(link.webrtcbin, "sink_%u");
  GstPad* sink = templ ? gst_element_request_pad(link.webrtcbin, templ, nullptr, nullptr) : nullptr;
  if (!sink) return Error("webrtcbin refused a video pad");
  // Recorded at once so that Taken releases the pad if the link fails.
  taken.elements.sink_pad = sink;
  GstPad* src = gst_element_get_static_pad(last, "src");
  const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  gst_object_unref(src);
  if (!linked) return Error("the VP8 track could not be linked to webrtcbin");
  GstWebRTCRTPTransceiver* trans = nullptr;
  // The transceiver is read only where the pad has such a property; otherwise cid stays empty.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "transceiver"))
    g_object_get(sink, "transceiver", &trans, nullptr);
  if (trans) {
    g_object_set(trans, "do-nack", TRUE, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    taken.elements.cid = GST_OBJECT_NAME(trans);
    gst_object_unref(trans);
  }
  return {};
}

}  // namespace

// 1366 gives 683, rounded down to 682; 3 gives 1, rounded to 0, raised to 2.
uint32_t half_size(uint32_t v) { return std::max<uint32_t>(2, (v / 2) & ~1u); }

void Vp8Elements::release() {
  for (auto& l : layers) {
    if (l.appsrc) gst_object_unref(l.appsrc);
    if (l.enc) gst_object_unref(l.enc);
    if (l.enc_src) gst_object_unref(l.enc_src);
  }
  layers.clear();
  for (GstElement* e : mid_exts) gst_object_unref(e);
  mid_exts.clear();
  if (sink_pad) gst_object_unref(sink_pad);
  sink_pad = nullptr;
}

Result<Vp8Elements> add_vp8_elements(const PeerLink& link, const std::vector<Vp8LayerSpec>& specs, uint32_t width,
                                     uint32_t height, bool screencast, bool drop_frames) {
  ElementScope scope(link.pipeline);
  Taken taken;
  taken.webrtcbin = link.webrtcbin;
  std::vector<std::string> rids;
  // Any spec with a rid turns simulcast on, and only those rids are announced.
  for (const auto& s : specs)
    if (!s.rid.empty()) rids.push_back(s.rid);

  // Simulcast: the layers' RTP streams merged into one pad, announced with their rids.
  GstElement* funnel = nullptr;
  GstElement* rtpfilter = nullptr;
  if (!rids.empty()) {
    funnel = scope.make("rtpfunnel");
    rtpfilter = scope.make("capsfilter");
    if (!funnel || !rtpfilter) return Error("GStreamer elements for VP8 could not be made");
    GstCaps* rc = rtp_caps("video", "VP8", 90000, kVp8Payload, rids, true, "");
    g_object_set(rtpfilter, "caps", rc, nullptr);
    gst_caps_unref(rc);
    if (!gst_element_link(funnel, rtpfilter)) return Error("the VP8 layers could not be merged");
  }
  // Without simulcast there is no filter, and each payloader in turn becomes `last`.
  GstElement* last = rtpfilter;
  for (const auto& spec : specs) {
    auto pay = add_layer(scope, link, spec, width, height, screencast, drop_frames, taken);
    if (!pay) return pay.error();
    if (funnel && !gst_element_link(pay.value(), funnel)) return Error("the VP8 layers could not be merged");
    if (!funnel) last = pay.value();
  }
  // Reached with no specs and no rids.
  if (!last) return Error("a VP8 track needs a layer");
  if (auto st = link_to_webrtcbin(link, last, taken); !st) return st.error();

  // Bring everything to the pipeline's state, sinks first.
  for (auto it = scope.elements().rbegin(); it != scope.elements().rend(); ++it) gst_element_sync_state_with_parent(*it);
  // New live sources change the pipeline's latency.
  gst_bin_recalculate_latency(GST_BIN(link.pipeline));
  scope.keep();
  taken.done = true;
  return std::move(taken.elements);
}

}  // namespace qrvl::room::transport
