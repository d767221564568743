#pragma once
// A small loss- and delay-based send-rate controller. The server sends no REMB, so the publisher
// estimates for itself from TWCC feedback and RTCP receiver reports, once per interval.

#include <cstdint>

namespace qrvl::room::transport {

struct LinkReport {
  double loss_pct = 0;          // packets lost in the interval, 0–100
  double delay_gradient_ms = 0;  // average change of one-way delay between packets (TWCC delta-of-delta)
  uint64_t sent_bps = 0;        // what we sent and what arrived, from TWCC (0 when unknown)
  uint64_t received_bps = 0;
};

class BandwidthEstimator {
 public:
  // Starts at the maximum: the encoders begin at the published bitrate.
  explicit BandwidthEstimator(uint64_t max_bps, uint64_t min_bps = 150'000)
      : max_(max_bps), min_(min_bps < max_bps ? min_bps : max_bps), target_(max_bps) {}

  uint64_t update(const LinkReport& r);
  // Much less arrives than is sent and over a tenth of it is lost: a bottleneck (a full queue or a
  // policer) is being overrun. Also read between updates, from TWCC alone, so that a trial of a
  // paused layer ends within a fraction of a second rather than at the next update.
  static bool overrun(const LinkReport& r);
  // Nothing lost to speak of and no queue building: the link carried what was sent.
  static bool clean(const LinkReport& r) { return r.loss_pct < 2 && r.delay_gradient_ms <= 10; }
  uint64_t target() const { return target_; }
  void set_max(uint64_t max_bps);

 private:
  // Much less arrives than was sent (and enough is sent to tell).
  static bool short_of_sent(const LinkReport& r);
  static constexpr int kCalmBeforeProbing = 2;  // updates without backing off
  uint64_t max_, min_, target_;
  int calm_ = kCalmBeforeProbing;
  // The update before: whether it stepped up, and what was sent and lost then.
  bool probed_ = false;
  uint64_t probe_sent_ = 0;
  double probe_loss_ = 0;
};

}  // namespace qrvl::room::transport
