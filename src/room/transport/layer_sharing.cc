#include "room/transport/layer_sharing.h"

#include <algorithm>

namespace qrvl::room::transport {

LayerSharing::LayerSharing(std::vector<uint64_t> max_bitrates, Clock& clock) : clock_(clock) {
  const int64_t now = clock_.now_us();
  for (uint64_t max : max_bitrates) {
    Layer l;
    l.max_bitrate = max;
    l.last_key_us = now - kMinKeyFrameGapUs;
    layers_.push_back(l);
  }
}

std::vector<LayerChange> LayerSharing::set_estimate(uint64_t estimate_bps) {
  const Link link = estimate_bps > estimate_   ? Link::kCarried
                    : estimate_bps < estimate_ ? Link::kLosing
                                               : Link::kNoNews;
  estimate_ = estimate_bps;
  return share(clock_.now_us(), link);
}

std::vector<LayerChange> LayerSharing::on_overrun() { return share(clock_.now_us(), Link::kLosing); }

std::vector<LayerChange> LayerSharing::on_clean_link() { return share(clock_.now_us(), Link::kCarried); }

std::vector<LayerChange> LayerSharing::on_picture() {
  if (!climbing_) return {};
  const int64_t now = clock_.now_us();
  if (now - shared_us_ < kRampStepUs) return {};
  return share(now, Link::kNoNews);
}

LayerSharing::KeyFrame LayerSharing::request_key_frame(size_t layer) {
  Layer& l = layers_[layer];
  // A paused layer, or one on trial, keeps the server on the layer below (it switches up only at
  // a key frame); the request waits until the layer is back in full.
  if (l.state != State::kActive) {
    l.key_waiting = true;
    return KeyFrame::kHeld;
  }
  const int64_t now = clock_.now_us();
  if (now - l.last_key_us < kMinKeyFrameGapUs) return KeyFrame::kTooSoon;
  l.last_key_us = now;
  return KeyFrame::kNow;
}

// Bottom up, as a receiver needs the low layer first: each layer takes up to its own maximum from
// what is left of the estimate. The lowest layer always sends. A higher one that would get less
// than a fifth of its maximum pauses: its encoder gets no pictures, and the server forwards the
// layer below to its viewers. After a rest it is tried again from a sixteenth of its maximum.
//
// The estimate may have risen unchecked while the layer rested (what the link carries shows only
// in what is sent), so the trial itself is the probe: it climbs by a tenth of its floor (a quarter
// of its maximum) for each estimate that rose (or clean report at the maximum), i.e. for each
// report of a link that carried the step before, and reaches four fifths of its floor in six
// reports. The first sign of loss ends it: an estimate that falls, or an overrun seen between
// estimates; no trial starts on one. A
// policer passes a burst (as much as a second of its rate) before it drops anything, so a probe
// past it looks clean for seconds and is well past the link when the loss comes; the policer then
// drops the low layer's packets as readily as the trial's, and the viewers moved down lose their
// picture to the probe for as long as it goes on. Climbing between reports, or in larger steps,
// would only run further past.
//
// On trial the layer keeps key frames back, so that viewers move up to it only once it has reached
// its floor, or four fifths of it when the trial has lasted kTrialUs; a trial that long that has
// stopped growing has found the link's limit and pauses again. A key frame asked for meanwhile is
// sent when the layer becomes active. After the rest nobody is left on the layer, so what waits is
// a viewer's move up, never a viewer's picture.
std::vector<LayerChange> LayerSharing::share(int64_t now, Link link) {
  std::vector<LayerChange> out(layers_.size());
  uint64_t left = estimate_;
  bool climbing = false;
  for (size_t i = 0; i < layers_.size(); ++i) {
    Layer& l = layers_[i];
    LayerChange& c = out[i];
    uint64_t want = left;
    if (i > 0) {
      const uint64_t floor = l.max_bitrate / 4, start = l.max_bitrate / 16;
      if (l.ramping)
        want = std::min<uint64_t>(left, static_cast<uint64_t>(l.bitrate) +
                                            static_cast<uint64_t>(std::max<int64_t>(0, now - l.ramp_us)) * (floor / 5) /
                                                1'000'000);
      if (l.state == State::kTrial) {
        if (link == Link::kCarried) l.trial_cap = static_cast<uint64_t>(l.bitrate) + floor / 10;
        want = std::min(want, l.trial_cap);
      }
      if (l.coarse) {
        c.coarse = false;
        l.coarse = false;
      }
      State next = l.state;
      switch (l.state) {
        case State::kActive:
          if (left < floor * 4 / 5) next = State::kPaused;
          break;
        case State::kPaused:
          if (left >= start && now - l.since_us >= kRestUs && link != Link::kLosing) next = State::kTrial;
          break;
        case State::kTrial:
          if (link == Link::kLosing || left < start * 4 / 5) next = State::kPaused;
          else if (want >= floor) next = State::kActive;
          else if (now - l.since_us >= kTrialUs && want >= floor * 4 / 5) next = State::kActive;
          else if (now - l.since_us >= kTrialUs && now - l.grew_us >= kStalledUs) next = State::kPaused;
          break;
      }
      if (next != l.state) {
        if (next == State::kTrial) {
          want = start;
          l.trial_cap = start;
          l.ramping = true;
          // After the rest libvpx takes the gap for the length of one frame and spends seconds
          // of bits on the first ones; held to a coarse quantizer they stay small.
          c.coarse = true;
          l.coarse = true;
        }
        if (next == State::kPaused) l.ramping = false;
        if (next == State::kPaused || l.state == State::kPaused) c.paused = next == State::kPaused;
        if (next == State::kActive && l.key_waiting) {
          l.key_waiting = false;
          l.last_key_us = now;
          c.key_frame = true;
        }
        l.state = next;
        l.since_us = now;
      }
      if (l.state == State::kPaused) continue;
    }
    const int b = static_cast<int>(
        std::clamp<uint64_t>(want, std::min<uint64_t>(kMinBitrate, l.max_bitrate), l.max_bitrate));
    if (l.ramping) {
      l.ramp_us = now;
      if (static_cast<uint64_t>(b) >= std::min<uint64_t>(left, l.max_bitrate)) l.ramping = false;
      climbing = climbing || l.ramping;
    }
    left -= std::min<uint64_t>(left, static_cast<uint64_t>(b));
    if (b > l.bitrate) l.grew_us = now;
    if (b != l.bitrate) {
      l.bitrate = b;
      c.bitrate = b;
    }
  }
  shared_us_ = now;
  climbing_ = climbing;
  return out;
}

}  // namespace qrvl::room::transport
