/*
 * Keeps retransmissions of webrtcbin's RTX senders apart from the layers they repair, and within a
 * rate budget. mark_repaired_streams walks webrtcbin for rtprtxsend elements and hangs one buffer
 * probe on each element's src pad, at most once per element. The probe's RtxSender holds the
 * element's RTX payload types and a shared RtxBudget. The probe passes packets of other payload
 * types untouched. RTX packets over budget are dropped, and in the rest rename_header_extension
 * rewrites the rid extension id to the repaired-rid one in place.
 */
#include "room/transport/rtx_repair.h"

#include <gst/rtp/rtp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/tsan.h"
#include "room/transport/source_internal.h"

namespace qrvl::room::transport {
namespace {

// Object-data key that marks an rtprtxsend already probed, so repeated calls add no second probe.
constexpr const char* kMarked = "qrvl-repaired-rid";

// The RTX payload types of one RTX sender: the values of its "payload-type-map".
std::set<int> rtx_payload_types(GstElement* rtx) {
  std::set<int> out;
  GstStructure* map = nullptr;
  g_object_get(rtx, "payload-type-map", &map, nullptr);
  if (!map) return out;
  for (int i = 0; i < gst_structure_n_fields(map); ++i) {
    const GValue* v = gst_structure_get_value(map, gst_structure_nth_field_name(map, i));
    // The map's values may be stored as unsigned or signed ints. Both kinds are collected as RTX
    // payload types.
    if (G_VALUE_HOLDS_UINT(v)) out.insert(static_cast<int>(g_value_get_uint(v)));
    else if (G_VALUE_HOLDS_INT(v)) out.insert(g_value_get_int(v));
  }
  gst_structure_free(map);
  return out;
}

struct RtxSender {
  std::set<int> pts;  // its RTX payload types
  std::shared_ptr<RtxBudget> budget;
};

int64_t monotonic_us() { return g_get_monotonic_time(); }

GstPadProbeReturn on_rtx_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto* sender = static_cast<const RtxSender*>(data);
  tsan_taken_over(sender);  // made on the media thread; the pad's lock hands it over
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  bool has_ext = false;
  {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // A buffer that cannot be mapped as RTP is passed on unchanged.
    if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
    const bool is_rtx = sender->pts.count(gst_rtp_buffer_get_payload_type(&rtp)) > 0;
    has_ext = is_rtx && gst_rtp_buffer_get_extension(&rtp);
    // The read mapping is released before gst_buffer_make_writable, which may replace the buffer
    // with a copy.
    gst_rtp_buffer_unmap(&rtp);
    if (!is_rtx) return GST_PAD_PROBE_OK;
  }
  // The budget is charged with the whole buffer size, and only for RTX packets.
  if (sender->budget && !sender->budget->take(gst_buffer_get_size(buf), monotonic_us())) return GST_PAD_PROBE_DROP;
  if (!has_ext) return GST_PAD_PROBE_OK;
  buf = gst_buffer_make_writable(buf);
  // The possibly new writable buffer must replace the probe's data, or the pad would push the old
  // one.
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  GstMapInfo map;
  if (gst_buffer_map(buf, &map, GST_MAP_READWRITE)) {
    rename_header_extension({map.data, map.size}, kExtRid, kExtRepairedRid);
    gst_buffer_unmap(buf, &map);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

bool rename_header_extension(std::span<uint8_t> p, uint8_t from, uint8_t to) {
  // RFC 3550 5.1/5.3.1: fixed header, CSRCs, then the extension header (profile, length in words).
  if (p.size() < 12 || (p[0] >> 6) != 2 || !(p[0] & 0x10)) return false;
  // The extension header follows the 12 fixed bytes and CC CSRCs. Example: CC = 2 puts it at byte
  // 20.
  size_t at = 12 + 4 * static_cast<size_t>(p[0] & 0x0F);
  if (at + 4 > p.size()) return false;
  const unsigned profile = static_cast<unsigned>(p[at]) << 8 | p[at + 1];
  // The length field counts 32-bit words after the 4-byte extension header. Example: 0x0002 makes
  // end = at + 12.
  const size_t end = at + 4 + 4 * (static_cast<size_t>(p[at + 2]) << 8 | p[at + 3]);
  if (end > p.size()) return false;
  const bool one_byte = profile == 0xBEDE;
  // Two-byte extensions use profile 0x100X, where the low four bits are app bits and are ignored.
  if (!one_byte && (profile & 0xFFF0) != 0x1000) return false;
  at += 4;
  while (at < end) {
    if (p[at] == 0) {  // padding
      ++at;
      continue;
    }
    if (one_byte) {
      const uint8_t id = p[at] >> 4;
      if (id == 15) return false;  // the rest is not to be read
      if (id == from) {
        // Only the id nibble changes; the length nibble is kept. Just the first matching element
        // is renamed.
        p[at] = static_cast<uint8_t>(to << 4 | (p[at] & 0x0F));
        return true;
      }
      // The low nibble holds the data length minus one, so an element spans 1 + (L + 1) bytes.
      at += 2 + (p[at] & 0x0F);
    } else {
      if (at + 1 >= end) return false;
      if (p[at] == from) {
        p[at] = to;
        return true;
      }
      // Two-byte form: an id byte, a length byte, then that many data bytes.
      at += 2 + p[at + 1];
    }
  }
  return false;
}

// Going from rate 0 to a rate fills the bucket to full depth. Example: 1,000,000 bps gives 125,000
// B/s × 0.5 s = 62,500 tokens. Later changes keep the current tokens.
void RtxBudget::set_rate(uint64_t bps) {
  std::lock_guard lock(mu_);
  if (rate_ == 0) tokens_ = static_cast<double>(bps) / 8 * kDepthS;
  rate_ = bps;
}

bool RtxBudget::take(size_t bytes, int64_t now_us) {
  std::lock_guard lock(mu_);
  if (rate_ == 0) return true;
  const double depth = static_cast<double>(rate_) / 8 * kDepthS;
  // The first call after construction only records the time, with no refill. Example: at 800,000
  // bps (100,000 B/s), 10 ms adds 1,000 bytes.
  if (last_us_ != 0 && now_us > last_us_)
    tokens_ = std::min(depth, tokens_ + static_cast<double>(now_us - last_us_) * 1e-6 * static_cast<double>(rate_) / 8);
  last_us_ = now_us;
  // Clamping again matters when the rate was lowered since the last call and the old tokens exceed
  // the new depth.
  tokens_ = std::min(tokens_, depth);
  if (tokens_ < static_cast<double>(bytes)) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

bool mark_repaired_streams(GstElement* webrtcbin, std::shared_ptr<RtxBudget> budget) {
  bool found = false;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::strcmp(GST_OBJECT_NAME(f), "rtprtxsend") == 0) {
      found = true;
      if (!g_object_get_data(G_OBJECT(e), kMarked)) {
        g_object_set_data(G_OBJECT(e), kMarked, GINT_TO_POINTER(1));
        GstPad* src = gst_element_get_static_pad(e, "src");
        // Freed by the destroy notify when the probe goes away, so each probed pad owns its
        // RtxSender.
        auto* sender = new RtxSender{rtx_payload_types(e), budget};
        tsan_handed_over(sender);  // read, never written, on the streaming thread from now on
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_rtx_buffer, sender,
                          [](gpointer d) { delete static_cast<RtxSender*>(d); });
        gst_object_unref(src);
      }
    }
    // Each iterated item holds a reference, which is dropped before the next one is fetched.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

}  // namespace qrvl::room::transport
