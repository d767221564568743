#include "room/transport/bandwidth_estimator.h"

#include <algorithm>

namespace qrvl::room::transport {

uint64_t BandwidthEstimator::update(const LinkReport& r) {
  double t = static_cast<double>(target_);
  const double received = static_cast<double>(r.received_bps);
  // Much less arrives than was sent, and packets are lost or delayed as well: a bottleneck (a full
  // queue or a policer) passes only so much. The two rates alone also differ for a moment on a
  // busy or nearly idle sender, and that must not wear the estimate down.
  const bool overuse = short_of_sent(r) && (r.loss_pct >= 2 || r.delay_gradient_ms > 10);
  // Sending far below the estimate (a still screen), loss and delay say nothing about it: hold.
  const bool idle = r.sent_bps > 0 && static_cast<double>(r.sent_bps) < 0.5 * t;
  if (idle && (r.loss_pct >= 2 || overuse || r.delay_gradient_ms > 10)) {
    // hold
  } else if (r.loss_pct > 10) {
    t *= 1 - 0.5 * std::min(r.loss_pct, 100.0) / 100;  // heavy loss: back off in proportion
  } else if (overuse || r.delay_gradient_ms > 10) {
    t *= 0.9;  // queues are building before loss shows
  } else if (probed_ && r.loss_pct >= probe_loss_ + 2) {
    // The last step up brought loss: the link carries what was sent before it, not more. (The
    // estimate itself may be far above that when the encoders could not use it.)
    t = std::min(t, 0.95 * static_cast<double>(probe_sent_ ? probe_sent_ : target_));
  } else if (r.loss_pct < 2 && calm_ >= kCalmBeforeProbing) {
    t = t * 1.08 + 10'000;  // a clean link: probe upwards
  }  // 2–10 % loss, or just after backing off: hold
  // An overrun bottleneck losing much: straight under what it lets through, with room for headers
  // and retransmissions; backing off step by step would keep it overrun (and every drop asked for
  // again) for seconds.
  if (!idle && overrun(r)) t = std::min(t, 0.9 * received);
  // Probing again right after backing off finds the same bottleneck again (and overruns it again).
  calm_ = t < static_cast<double>(target_) ? 0 : calm_ + 1;
  const uint64_t next = static_cast<uint64_t>(std::clamp(t, static_cast<double>(min_), static_cast<double>(max_)));
  probed_ = next > target_;
  probe_sent_ = r.sent_bps;
  probe_loss_ = r.loss_pct;
  target_ = next;
  return target_;
}

bool BandwidthEstimator::short_of_sent(const LinkReport& r) {
  return r.sent_bps > 100'000 && static_cast<double>(r.received_bps) < 0.85 * static_cast<double>(r.sent_bps);
}

bool BandwidthEstimator::overrun(const LinkReport& r) { return short_of_sent(r) && r.loss_pct > 10; }

void BandwidthEstimator::set_max(uint64_t max_bps) {
  if (max_bps == max_) return;
  const bool at_max = target_ >= max_;
  max_ = max_bps;
  min_ = std::min(min_, max_);
  target_ = at_max ? max_ : std::clamp(target_, min_, max_);
}

}  // namespace qrvl::room::transport
