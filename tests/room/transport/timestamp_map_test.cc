#include "room/transport/timestamp_map.h"

#include <gtest/gtest.h>

namespace qrvl::room::transport {
namespace {

struct Step {
  int64_t advance_us;  // the clock moves this much before the frame
  uint64_t timestamp_us;
  int64_t expect_us;  // expected output (clock starts at 10 s)
};

TEST(TimestampMap, ReanchorsOnRestartsAndJumps) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"steady timeline follows the input spacing",
       {{0, 5'000, 10'000'000}, {33'000, 38'000, 10'033'000}, {40'000, 71'000, 10'066'000}}},
      {"capture restart near 0 continues from now",
       {{0, 50'000'000, 10'000'000}, {33'000, 50'033'000, 10'033'000}, {100'000, 1'000, 10'133'000},
        {33'000, 34'000, 10'166'000}}},
      {"zero means wall-clock time and stays continuous",
       {{0, 0, 10'000'000}, {33'000, 0, 10'033'000}, {33'000, 0, 10'066'000}}},
      {"jump forward beyond the drift limit re-anchors",
       {{0, 1'000, 10'000'000}, {33'000, 9'000'000, 10'033'000}, {33'000, 9'033'000, 10'066'000}}},
      {"equal input timestamps still give a growing output",
       {{0, 7'000, 10'000'000}, {0, 7'000, 10'000'001}, {0, 7'000, 10'000'002}}},
      {"a restart within the same microsecond never goes backwards",
       {{0, 900'000, 10'000'000}, {0, 100, 10'000'001}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t now = 10'000'000;
    uint64_t wall = 1'700'000'000'000'000;
    TimestampMap map([&] { return now; }, [&] { return wall; });
    for (const auto& s : c.steps) {
      now += s.advance_us;
      wall += static_cast<uint64_t>(s.advance_us);
      EXPECT_EQ(map.map(s.timestamp_us), s.expect_us) << "input " << s.timestamp_us;
    }
  }
}

}  // namespace
}  // namespace qrvl::room::transport
