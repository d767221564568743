#pragma once
// The published maximum frame rate of a raw-frame source. Frames come as their capture paced them,
// unevenly: one a little late, the next a little early. The cap keeps their average at most at the
// rate without dropping frames that merely come unevenly: a token bucket refilled at the rate, holding
// at most two frames. (A cap on the spacing of each pair dropped such frames, so that a change on the
// screen waited for the next frame: up to 120 ms more glass-to-glass on a 30 fps share.)

#include <algorithm>
#include <cstdint>

namespace qrvl::room::transport {

class FrameRateCap {
 public:
  explicit FrameRateCap(double fps = 30) { set_fps(fps); }
  void set_fps(double fps) { fps_ = std::max(1.0, fps); }

  // Whether the frame captured at `t_us` goes on (the times only grow).
  bool admit(int64_t t_us) {
    if (have_last_) tokens_ = std::min(kBurst, tokens_ + static_cast<double>(std::max<int64_t>(0, t_us - last_us_)) * fps_ / 1e6);
    have_last_ = true;
    last_us_ = t_us;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  static constexpr double kBurst = 2.0;
  double fps_ = 30;
  double tokens_ = kBurst;
  int64_t last_us_ = 0;
  bool have_last_ = false;
};

}  // namespace qrvl::room::transport
