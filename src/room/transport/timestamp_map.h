#pragma once
// Maps capture timestamps onto one monotonic clock. Capture restarts begin again near 0 and a 0 means
// "now" as wall-clock time, so the input timeline is re-anchored whenever it goes backwards or lands
// too far from the clock; the output only ever grows, so a restart never freezes the track.

#include <cstdint>
#include <functional>

namespace qrvl::room::transport {

class TimestampMap {
 public:
  // `now_us`: the monotonic clock the output lives on; `wall_us`: µs since 1970 (for a timestamp of 0).
  TimestampMap(std::function<int64_t()> now_us, std::function<uint64_t()> wall_us,
               int64_t max_drift_us = 1'000'000)
      : now_us_(std::move(now_us)), wall_us_(std::move(wall_us)), max_drift_us_(max_drift_us) {}

  // Microseconds on the monotonic clock, strictly increasing from call to call.
  int64_t map(uint64_t timestamp_us);

 private:
  std::function<int64_t()> now_us_;
  std::function<uint64_t()> wall_us_;
  int64_t max_drift_us_;
  bool anchored_ = false;
  int64_t offset_ = 0;  // output = input + offset
  int64_t last_in_ = 0;
  int64_t last_out_ = 0;
  bool anchored_once_ = false;
};

}  // namespace qrvl::room::transport
