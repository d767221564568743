/*
 * Feeds a frame cap timestamps in microseconds and records, as one letter per frame, which frames
 * it admits: the cases check that uneven but on-average-paced frames all pass while faster input
 * is thinned to the rate, after a burst of at most two.
 */
#include "room/transport/frame_rate_cap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qrvl::room::transport {
namespace {

TEST(FrameRateCap, KeepsTheAverageWithoutDroppingUnevenFrames) {
  // With fps 0 read as 1 and 250 ms gaps, the frames at 0 and 0.25 s pass as the burst of two,
  // those at 0.5 and 0.75 s are dropped, and the one at 1 s passes.
  struct Case {
    std::string name;
    double fps;
    std::vector<int64_t> gaps_us;  // before each frame after the first
    std::string admitted;          // one letter per frame: y admitted, n dropped
  } cases[] = {
      {"evenly at the rate", 30, {33'333, 33'333, 33'333, 33'333, 33'333}, "yyyyyy"},
      {"late then early, as the capture paces them", 30, {41'000, 25'000, 45'000, 22'000, 41'000, 25'000}, "yyyyyyy"},
      {"one very late, the next right behind it", 30, {60'000, 6'000, 33'333, 33'333}, "yyyyy"},
      {"twice the rate: every other one after a burst of two", 30,
       {16'667, 16'667, 16'667, 16'667, 16'667, 16'667, 16'667}, "yyynynyn"},
      {"a burst at once: two, then the rate", 30, {0, 0, 0, 34'000, 0}, "yynnyn"},
      {"after a long pause no more than two at once", 30, {5'000'000, 0, 0}, "yyyn"},
      {"fps 0 counts as 1", 0, {250'000, 250'000, 250'000, 250'000}, "yynny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRateCap cap(c.fps);
    // Every case expects its first frame at this start time to be admitted.
    int64_t t = 10'000'000;
    std::string got(cap.admit(t) ? "y" : "n");
    for (int64_t gap : c.gaps_us) {
      t += gap;
      got += cap.admit(t) ? "y" : "n";
    }
    EXPECT_EQ(got, c.admitted);
  }
}

}  // namespace
}  // namespace qrvl::room::transport
