// What the far end tells us about the link: key-frame requests routed to the sending source, and
// once a second a bandwidth estimate from TWCC statistics and receiver reports.

#include "room/transport/bandwidth_estimator.h"
#include "room/transport/media_thread.h"
#include "room/transport/peer_core.h"
#include "room/transport/rtx_repair.h"

namespace qrvl::room::transport::peer_detail {
namespace {

void on_feedback_rtcp(GObject*, guint type, guint fbtype, guint, guint media_ssrc, GstBuffer* fci, gpointer data) {
  if (type != GST_RTCP_TYPE_PSFB) return;
  std::vector<uint32_t> targets;
  if (fbtype == GST_RTCP_PSFB_TYPE_PLI) {
    targets.push_back(media_ssrc);
  } else if (fbtype == GST_RTCP_PSFB_TYPE_FIR && fci) {
    // RFC 5104 4.3.1: entries of SSRC (32 bits), sequence number (8) and 24 reserved bits.
    GstMapInfo map;
    if (gst_buffer_map(fci, &map, GST_MAP_READ)) {
      for (gsize i = 0; i + 8 <= map.size; i += 8) targets.push_back(GST_READ_UINT32_BE(map.data + i));
      gst_buffer_unmap(fci, &map);
    }
  } else {
    return;
  }
  CoreRef core = core_of(data).shared_from_this();
  post_to_media_thread([core, targets] {
    if (core->is_closed()) return;
    std::vector<AttachableSource*> sources;
    {
      std::lock_guard lock(core->mu);
      for (auto& t : core->tracks) sources.push_back(t.source);
    }
    for (uint32_t ssrc : targets)
      for (auto* s : sources)
        if (s->request_key_frame(ssrc)) break;
  });
}

// The worst receiver-report loss (RFC 3550 6.4.1 fraction lost) over the streams we send, in percent.
double receiver_report_loss_pct(GObject* session) {
  GstStructure* stats = nullptr;
  g_object_get(session, "stats", &stats, nullptr);
  if (!stats) return 0;
  double worst = 0;
  const GValue* list = gst_structure_get_value(stats, "source-stats");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // rtpsession still hands out a GValueArray
  if (list && G_VALUE_HOLDS(list, g_value_array_get_type())) {
    auto* arr = static_cast<GValueArray*>(g_value_get_boxed(list));
    for (guint i = 0; arr && i < arr->n_values; ++i) {
      const GstStructure* src = gst_value_get_structure(g_value_array_get_nth(arr, i));
      gboolean internal = FALSE, have_rb = FALSE;
      guint fraction = 0;
      gst_structure_get_boolean(src, "internal", &internal);
      gst_structure_get_boolean(src, "have-rb", &have_rb);
      if (internal && have_rb && gst_structure_get_uint(src, "rb-fractionlost", &fraction))
        worst = std::max(worst, fraction * 100.0 / 256.0);
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  gst_structure_free(stats);
  return worst;
}

}  // namespace

void connect_feedback(const CoreRef& core) {
  {
    std::lock_guard lock(core->mu);
    if (core->feedback_connected) return;
  }
  mark_repaired_streams(core->webrtc, core->rtx_budget);
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(core->webrtc), "rtpbin");
  if (!rtpbin) return;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (!session) return;
  g_signal_connect_data(session, "on-feedback-rtcp", G_CALLBACK(on_feedback_rtcp), hold(core), release,
                        GConnectFlags(0));
  g_object_unref(session);
  std::lock_guard lock(core->mu);
  core->feedback_connected = true;
}

// Once a second: TWCC statistics and receiver reports → one target for all video, shared by the
// tracks in proportion to their published maximum. In between, every kOverrunCheckMs, TWCC alone
// (its window is a fraction of a second; receiver reports come about once a second) says whether
// the link is being overrun just now, so that a trial of a paused layer ends well before the next
// update.
void start_estimator(const CoreRef& core) {
  {
    std::lock_guard lock(core->mu);
    if (core->estimator_running) return;
    core->estimator_running = true;
  }
  constexpr unsigned kOverrunCheckMs = 250, kChecksPerUpdate = 4;
  auto estimator = std::make_shared<BandwidthEstimator>(0);
  auto last = std::make_shared<uint64_t>(0);
  auto ticks = std::make_shared<unsigned>(0);
  every_ms_on_media_thread(kOverrunCheckMs, [core, estimator, last, ticks]() -> bool {
    if (core->is_closed()) return false;
    std::vector<AttachableSource*> video;
    uint64_t max = 0;
    {
      std::lock_guard lock(core->mu);
      for (auto& t : core->tracks)
        if (!t.source->is_audio() && t.source->max_bitrate() > 0) {
          video.push_back(t.source);
          max += t.source->max_bitrate();
        }
    }
    if (video.empty()) return true;
    const bool update = ++*ticks % kChecksPerUpdate == 0;
    LinkReport report;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(core->webrtc), "rtpbin");
    if (!rtpbin) return true;
    GstElement* session_el = nullptr;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", 0u, &session_el);
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (session_el) {
      GstStructure* twcc = nullptr;
      g_object_get(session_el, "twcc-stats", &twcc, nullptr);
      if (twcc) {
        gint64 dod = 0;
        guint sent = 0, recv = 0;
        gst_structure_get_double(twcc, "packet-loss-pct", &report.loss_pct);
        if (gst_structure_get_int64(twcc, "avg-delta-of-delta", &dod)) report.delay_gradient_ms = dod / 1e6;
        if (gst_structure_get_uint(twcc, "bitrate-sent", &sent)) report.sent_bps = sent;
        if (gst_structure_get_uint(twcc, "bitrate-recv", &recv)) report.received_bps = recv;
        gst_structure_free(twcc);
      }
      gst_object_unref(session_el);
    }
    if (!update) {
      if (session) g_object_unref(session);
      if (BandwidthEstimator::overrun(report))
        for (auto* v : video) v->on_link_overrun();
      return true;
    }
    if (session) {
      report.loss_pct = std::max(report.loss_pct, receiver_report_loss_pct(session));
      g_object_unref(session);
    }
    if (estimator->target() == 0) *estimator = BandwidthEstimator(max);
    estimator->set_max(max);
    const uint64_t target = estimator->update(report);
    core->rtx_budget->set_rate(target / 4);  // a quarter of the estimate for retransmissions
    // Only changes worth telling the encoders about (2 %), and the first one.
    if (*last == 0 || target > *last * 102 / 100 || target < *last * 98 / 100 || (target == max && *last != max)) {
      *last = target;
      for (auto* v : video)
        v->set_target_bitrate(static_cast<uint32_t>(
            std::min<uint64_t>(UINT32_MAX, target * v->max_bitrate() / std::max<uint64_t>(max, 1))));
    } else if (BandwidthEstimator::clean(report)) {
      // At the maximum the estimate stays put: a layer on trial still needs to hear the link is clean.
      for (auto* v : video) v->on_clean_link();
    }
    return true;
  });
}

}  // namespace qrvl::room::transport::peer_detail
