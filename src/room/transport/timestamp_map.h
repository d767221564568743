#pragma once
// Maps capture timestamps onto the pipeline's monotonic clock. A source is given microseconds since
// an origin it does not know (the start of a capture session; a 0 means "now" as wall-clock time), so
// the origin is estimated the way libwebrtc's rtc::TimestampAligner does: every unit arrives some time
// after its capture, never before, so the smallest (arrival − timestamp) seen is the best estimate of
// the origin, and a unit is stamped with its capture time on that estimate, never with its own
// arrival. The first unit of a stream may come late (an encoder that has just been opened); the ones
// after it then still carry their own capture times, and no output lies in the future, where the
// pipeline would hold it back. A capture restart (timestamps going back near 0) or a unit far behind
// the estimate starts a new timeline; the output only ever grows, so a restart never freezes the track.

#include <cstdint>
#include <functional>

namespace qrvl::room::transport {

class TimestampMap {
 public:
  // `now_us`: the monotonic clock the output lives on; `wall_us`: µs since 1970 (for a timestamp of 0).
  // `max_drift_us`: a unit this much later than the estimate starts a new timeline. `min_step_us`:
  // the least spacing of two outputs, so that two units never share an RTP timestamp (90 kHz).
  TimestampMap(std::function<int64_t()> now_us, std::function<uint64_t()> wall_us,
               int64_t max_drift_us = 1'000'000, int64_t min_step_us = 1'000)
      : now_us_(std::move(now_us)), wall_us_(std::move(wall_us)), max_drift_us_(max_drift_us),
        min_step_us_(min_step_us) {}

  // Microseconds on the monotonic clock, growing by at least min_step_us from call to call.
  int64_t map(uint64_t timestamp_us);

 private:
  std::function<int64_t()> now_us_;
  std::function<uint64_t()> wall_us_;
  int64_t max_drift_us_;
  int64_t min_step_us_;
  bool anchored_ = false;
  int64_t offset_ = 0;  // output = input + offset: the estimated origin on the clock
  int64_t last_in_ = 0;
  int64_t last_out_ = 0;
  bool mapped_once_ = false;
};

}  // namespace qrvl::room::transport
