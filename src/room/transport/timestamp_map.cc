#include "room/transport/timestamp_map.h"

#include <algorithm>
#include <limits>

namespace qrvl::room::transport {

int64_t TimestampMap::map(uint64_t timestamp_us) {
  if (timestamp_us == 0) timestamp_us = wall_us_();
  const int64_t in = static_cast<int64_t>(std::min<uint64_t>(timestamp_us, std::numeric_limits<int64_t>::max() / 2));
  const int64_t now = now_us_();
  const int64_t arrival_offset = now - in;  // the origin as this unit alone would put it
  // A new timeline: the first unit, a capture restart, or a unit so far behind the estimate that its
  // origin cannot be the same (a restart that did not go back far enough to show).
  if (!anchored_ || in < last_in_ || arrival_offset > offset_ + max_drift_us_) {
    offset_ = arrival_offset;
    anchored_ = true;
  } else {
    offset_ = std::min(offset_, arrival_offset);
  }
  last_in_ = in;
  int64_t out = in + offset_;
  if (mapped_once_ && out < last_out_ + min_step_us_) out = last_out_ + min_step_us_;
  mapped_once_ = true;
  last_out_ = out;
  return out;
}

}  // namespace qrvl::room::transport
