#include "room/transport/timestamp_map.h"

#include <gtest/gtest.h>

namespace qrvl::room::transport {
namespace {

struct Step {
  int64_t advance_us;  // the clock moves this much before the frame
  uint64_t timestamp_us;
  int64_t expect_us;  // expected output (clock starts at 10 s)
};

TEST(TimestampMap, StampsCaptureTimesOnTheEarliestArrival) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"steady timeline follows the input spacing",
       {{0, 5'000, 10'000'000}, {33'000, 38'000, 10'033'000}, {40'000, 71'000, 10'066'000}}},
      {"a first unit pushed late does not delay the ones after it",
       // Captured at 100 ms, pushed 80 ms late (an encoder opening); the next units take 10 ms.
       {{0, 100'000, 10'000'000}, {3'000, 133'000, 10'003'000}, {33'000, 166'000, 10'036'000},
        {33'000, 199'000, 10'069'000}}},
      {"a unit pushed late keeps its capture time",
       {{0, 10'000, 10'000'000}, {33'000, 43'000, 10'033'000}, {63'000, 76'000, 10'066'000},
        {3'000, 109'000, 10'099'000}}},
      {"capture restart near 0 continues from now",
       {{0, 50'000'000, 10'000'000}, {33'000, 50'033'000, 10'033'000}, {100'000, 1'000, 10'133'000},
        {33'000, 34'000, 10'166'000}}},
      {"a unit far behind the estimate starts a new timeline, the next fresh one goes back to it",
       // The encoder was held up for 3 s with a unit captured before: stamped now, then the fresh
       // units are stamped on their own capture times again.
       {{0, 1'000, 10'000'000}, {3'033'000, 34'000, 13'033'000}, {10'000, 3'040'000, 13'043'000},
        {33'000, 3'073'000, 13'076'000}}},
      {"zero means wall-clock time and stays continuous",
       {{0, 0, 10'000'000}, {33'000, 0, 10'033'000}, {33'000, 0, 10'066'000}}},
      {"jump forward is never stamped in the future",
       {{0, 1'000, 10'000'000}, {33'000, 9'000'000, 10'033'000}, {33'000, 9'033'000, 10'066'000}}},
      {"equal input timestamps still give outputs one RTP tick apart at least",
       {{0, 7'000, 10'000'000}, {0, 7'000, 10'001'000}, {0, 7'000, 10'002'000}}},
      {"a restart within the same microsecond never goes backwards",
       {{0, 900'000, 10'000'000}, {0, 100, 10'001'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t now = 10'000'000;
    uint64_t wall = 1'700'000'000'000'000;
    TimestampMap map([&] { return now; }, [&] { return wall; });
    for (const auto& s : c.steps) {
      now += s.advance_us;
      wall += static_cast<uint64_t>(s.advance_us);
      EXPECT_EQ(map.map(s.timestamp_us), s.expect_us) << "input " << s.timestamp_us << " at " << now;
    }
  }
}

TEST(TimestampMap, SettlesOnTheQuickestDelay) {
  // Units captured every 33 ms and pushed after a delay that wanders between 5 and 95 ms. Once the
  // outputs have grown past the late first unit's, every one is its capture time on the quickest
  // delay seen, at or before its push.
  int64_t now = 10'000'000;
  TimestampMap map([&] { return now; }, [] { return uint64_t{1}; });
  const int delays_ms[] = {95, 40, 5, 60, 33, 5, 90, 12, 70, 5, 50, 20};
  int64_t prev = 0;
  for (int i = 0; i < 12; ++i) {
    const int64_t capture = 1'000'000 + i * 33'000;
    now = 10'000'000 + capture + delays_ms[i] * 1000;
    const int64_t out = map.map(static_cast<uint64_t>(capture));
    if (i >= 3) {
      EXPECT_LE(out, now) << i;
      EXPECT_EQ(out, 10'000'000 + capture + 5'000) << i;
    }
    EXPECT_GT(out, prev);
    prev = out;
  }
}

}  // namespace
}  // namespace qrvl::room::transport
