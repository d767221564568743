#include "room/transport/bandwidth_estimator.h"

#include <gtest/gtest.h>

namespace qrvl::room::transport {
namespace {

TEST(BandwidthEstimator, FollowsLossAndDelayWithinItsBounds) {
  const struct {
    const char* name;
    LinkReport report;
    int rounds;
    uint64_t start;  // 0: the maximum
    uint64_t expect_at_most, expect_at_least;
  } cases[] = {
      {"clean link stays at the maximum", {0, 0, 0, 0}, 10, 0, 4'000'000, 4'000'000},
      {"heavy loss backs off, never below the minimum", {50, 0, 0, 0}, 30, 0, 150'000, 150'000},
      {"20 % loss: 10 % less per round", {20, 0, 0, 0}, 1, 0, 3'600'000, 3'600'000},
      {"moderate loss holds", {5, 0, 0, 0}, 5, 0, 4'000'000, 4'000'000},
      {"growing delay backs off before loss", {0, 25, 0, 0}, 2, 0, 3'240'000, 3'240'000},
      {"received well below sent, with loss, backs off", {3, 0, 3'000'000, 2'000'000}, 1, 0, 3'600'000, 3'600'000},
      {"received below sent alone is no bottleneck", {0, 0, 3'000'000, 2'000'000}, 3, 0, 4'000'000, 4'000'000},
      {"loss while sending a tenth of the estimate holds it", {40, 30, 400'000, 200'000}, 5, 0, 4'000'000, 4'000'000},
      {"a policer with heavy loss: under what arrives", {40, 0, 5'000'000, 3'000'000}, 1, 0, 2'700'000, 2'700'000},
      {"random 10 % loss is no bottleneck: hold", {10, 0, 4'000'000, 3'600'000}, 5, 0, 4'000'000, 4'000'000},
      {"received a little below sent probes on", {0, 0, 3'000'000, 2'800'000}, 1, 0, 4'000'000, 4'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator e(4'000'000);
    uint64_t t = e.target();
    for (int i = 0; i < c.rounds; ++i) t = e.update(c.report);
    EXPECT_LE(t, c.expect_at_most);
    EXPECT_GE(t, c.expect_at_least);
  }
}

// The estimate may rise while the encoders cannot use it (a paused layer); the step up that then
// brings loss backs it off under what was sent before that step, not under the estimate.
TEST(BandwidthEstimator, AStepUpThatBringsLossGoesBackUnderWhatWasSent) {
  BandwidthEstimator e(10'000'000);
  e.update({50, 0, 10'000'000, 3'000'000});  // a 3 Mbit/s bottleneck: straight under it
  ASSERT_EQ(e.target(), 2'700'000u);
  for (int i = 0; i < 8; ++i) e.update({0, 0, 2'200'000, 2'200'000});  // the low layer alone, clean
  const uint64_t unchecked = e.target();
  ASSERT_GT(unchecked, 4'000'000u) << "probed upwards while sending less";
  // A trial layer joins (3 Mbit/s sent, clean), the estimate steps up, and the next report loses 5 %.
  e.update({0, 0, 3'000'000, 3'000'000});
  ASSERT_GT(e.target(), unchecked);
  EXPECT_LE(e.update({5, 0, 3'200'000, 3'040'000}), 2'850'000u);
  // Loss about as high before the step (a lossy link, not an overrun one) holds the estimate.
  BandwidthEstimator lossy(10'000'000);
  lossy.update({50, 0, 10'000'000, 5'000'000});
  for (int i = 0; i < 3; ++i) lossy.update({1.5, 0, 4'500'000, 4'430'000});
  const uint64_t before = lossy.target();
  EXPECT_EQ(lossy.update({3, 0, 4'800'000, 4'650'000}), before);
}

// Read between updates to end a trial at once: only a bottleneck overrun, never random loss.
TEST(BandwidthEstimator, TellsAnOverrunLinkFromALossyOne) {
  const struct {
    const char* name;
    LinkReport report;
    bool overrun;
  } cases[] = {
      {"a policer dropping a third", {33, 0, 4'000'000, 2'700'000}, true},
      {"just past a tenth lost, a fifth less arriving", {11, 0, 3'600'000, 2'900'000}, true},
      {"random loss: what arrives is what was not lost", {10, 0, 4'000'000, 3'600'000}, false},
      {"less arrives but nothing is lost (a moment's jitter)", {0, 0, 3'000'000, 2'000'000}, false},
      {"heavy loss while sending next to nothing", {40, 0, 90'000, 40'000}, false},
      {"no TWCC yet", {0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BandwidthEstimator::overrun(c.report), c.overrun);
  }
}

TEST(BandwidthEstimator, RecoversUpToTheMaximumButNotBeyond) {
  BandwidthEstimator e(2'000'000);
  for (int i = 0; i < 20; ++i) e.update({60, 0, 0, 0});
  EXPECT_EQ(e.target(), 150'000u);
  // Right after backing off it holds a little before probing again.
  EXPECT_EQ(e.update({0, 0, 0, 0}), 150'000u);
  EXPECT_EQ(e.update({0, 0, 0, 0}), 150'000u);
  EXPECT_GT(e.update({0, 0, 0, 0}), 150'000u);
  uint64_t last = e.target();
  for (int i = 0; i < 100; ++i) {
    const uint64_t t = e.update({0, 0, 0, 0});
    EXPECT_GE(t, last);
    last = t;
  }
  EXPECT_EQ(last, 2'000'000u);
  e.set_max(1'000'000);
  EXPECT_EQ(e.target(), 1'000'000u);
}

}  // namespace
}  // namespace qrvl::room::transport
