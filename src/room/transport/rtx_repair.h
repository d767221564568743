#pragma once
// Retransmissions of simulcast layers, as RFC 8852 names them: an RTX packet (RFC 4588) carries its
// layer's rid in the repaired-rtp-stream-id extension, never in rtp-stream-id, or a receiver takes it
// for a layer of its own. webrtcbin's RTX sender copies the original packet's extensions as they are.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>

namespace qrvl::room::transport {

// Renames the one-byte (RFC 8285 4.2) or two-byte (4.3) header extension `from` to `to` in an RTP
// packet's extension block, in place; false when the packet carries no such element.
bool rename_header_extension(std::span<uint8_t> packet, uint8_t from, uint8_t to);

// What retransmissions may send: a share of the bandwidth estimate, as a token bucket. A link that
// loses much because it is overrun loses more when every loss is sent again; what is over the
// budget is not sent (the receiver then asks for a key frame).
class RtxBudget {
 public:
  // bps 0 (the start): no limit.
  void set_rate(uint64_t bps);
  // Whether `bytes` more may go now; takes them from the budget when so.
  bool take(size_t bytes, int64_t now_us);

 private:
  static constexpr double kDepthS = 0.5;  // a burst of this many seconds of the rate
  std::mutex mu_;
  uint64_t rate_ = 0;
  double tokens_ = 0;
  int64_t last_us_ = 0;
};

// Makes every retransmission that webrtcbin's RTX senders emit from now on carry the repaired-rid
// extension instead of the rid one, and keeps them within `budget` (may be null). Safe to call more
// than once; false when webrtcbin has no RTX sender yet.
bool mark_repaired_streams(GstElement* webrtcbin, std::shared_ptr<RtxBudget> budget = nullptr);

}  // namespace qrvl::room::transport
