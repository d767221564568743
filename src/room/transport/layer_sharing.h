#pragma once
// How one track's bandwidth estimate is shared over its simulcast layers, and when a layer that the
// estimate cannot carry pauses, rests, is tried again and climbs back. No media framework and no
// threads inside: the caller serialises the calls, applies what they return and owns the clock.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace qrvl::room::transport {

// What one layer's encoder and feed must be told after a step; unset fields stay as they are.
struct LayerChange {
  std::optional<int> bitrate;        // the encoder's target bitrate, bit/s
  std::optional<bool> paused;        // true: feed it no pictures; false: feed it again
  std::optional<bool> coarse;        // true: hold the encoder to a coarse quantizer; false: let go
  bool key_frame = false;            // force a key frame now

  bool operator==(const LayerChange&) const = default;
};

class LayerSharing {
 public:
  enum class State { kActive, kPaused, kTrial };
  enum class KeyFrame { kNow, kHeld, kTooSoon };

  static constexpr int64_t kMinKeyFrameGapUs = 200'000;
  // A paused layer rests at least this long, so that the server has moved its viewers to the
  // layer below before the layer is tried again.
  static constexpr int64_t kRestUs = 4'000'000;
  // A layer on trial keeps key frames back at most this long.
  static constexpr int64_t kTrialUs = 6'000'000;
  // A trial past kTrialUs that has not grown for this long has found the link's limit.
  static constexpr int64_t kStalledUs = 2'000'000;
  static constexpr int64_t kRampStepUs = 250'000;  // how often a climbing layer is stepped
  static constexpr int kMinBitrate = 100'000;      // no encoder is told less

  // `max_bitrates` bottom up (the first layer always sends); `clock` is borrowed for the lifetime
  // of this object.
  LayerSharing(std::vector<uint64_t> max_bitrates, Clock& clock);

  // A new estimate for the whole track, bit/s: shared out again. One change per layer. The
  // estimator steps up only after a report of a clean link and falls when the link loses what was
  // sent, so a layer on trial takes its steps from the one and ends at the other.
  std::vector<LayerChange> set_estimate(uint64_t estimate_bps);
  // Between estimates: the link is being overrun just now. A layer on trial has found the link's
  // limit and pauses at once; nothing else changes (the next estimate will follow).
  std::vector<LayerChange> on_overrun();
  // A report of a clean link that left the estimate as it was (at its maximum, where it cannot
  // rise): a step for a layer on trial, as a rise would be, and a paused one's rest may end.
  std::vector<LayerChange> on_clean_link();
  // Called with every picture: while a layer climbs towards its share it is stepped along every
  // kRampStepUs (a layer on trial no further than its last clean report allows); otherwise nothing
  // changes (and this costs nothing).
  std::vector<LayerChange> on_picture();
  // A viewer asked layer `layer` for a key frame: send one now, or it waits until the layer is
  // back in full (kHeld, sent with the change that makes it active), or one went out just now.
  KeyFrame request_key_frame(size_t layer);

  size_t layers() const { return layers_.size(); }
  State state(size_t layer) const { return layers_[layer].state; }
  int bitrate(size_t layer) const { return layers_[layer].bitrate; }
  bool climbing() const { return climbing_; }

 private:
  struct Layer {
    uint64_t max_bitrate = 0;
    State state = State::kActive;
    int bitrate = 0;                  // 0 until the first estimate
    int64_t since_us = 0;             // when it entered its state
    int64_t last_key_us = 0;
    bool key_waiting = false;         // a key-frame request came while it was not active
    bool coarse = false;              // held to a coarse quantizer, just tried again
    bool ramping = false;             // climbs towards its share, from ramp_us on
    int64_t ramp_us = 0;
    int64_t grew_us = 0;              // its share last grew
    uint64_t trial_cap = 0;           // on trial: the most it may have until the estimate rises again
  };

  // What the link said since the last share: nothing new; it carried what was sent (the estimate
  // rose); it loses what is sent (the estimate fell, or an overrun).
  enum class Link { kNoNews, kCarried, kLosing };
  std::vector<LayerChange> share(int64_t now, Link link);

  Clock& clock_;
  std::vector<Layer> layers_;
  uint64_t estimate_ = 0;
  bool climbing_ = false;
  int64_t shared_us_ = 0;
};

}  // namespace qrvl::room::transport
