#include "room/transport/timestamp_map.h"

#include <algorithm>
#include <limits>

namespace qrvl::room::transport {

int64_t TimestampMap::map(uint64_t timestamp_us) {
  if (timestamp_us == 0) timestamp_us = wall_us_();
  const int64_t in = static_cast<int64_t>(std::min<uint64_t>(timestamp_us, std::numeric_limits<int64_t>::max() / 2));
  const int64_t now = now_us_();
  bool reanchor = !anchored_ || in < last_in_;
  if (!reanchor) {
    const int64_t candidate = in + offset_;
    reanchor = candidate > now + max_drift_us_ || candidate < now - max_drift_us_;
  }
  if (reanchor) {
    offset_ = now - in;
    anchored_ = true;
  }
  last_in_ = in;
  int64_t out = in + offset_;
  if (anchored_once_ && out <= last_out_) out = last_out_ + 1;
  anchored_once_ = true;
  last_out_ = out;
  return out;
}

}  // namespace qrvl::room::transport
