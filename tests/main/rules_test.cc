/*
 * Pins the session's height and bitrate rules with a table of inputs and outputs, then checks the
 * track options that video_publish_options builds for the hardware-encoder path and for the
 * software path.
 */
#include <gtest/gtest.h>

#include "main/session.h"

namespace qrvl::session {
namespace {

struct HeightCase {
  uint32_t requested, max_height, height, fps, bitrate;
};

TEST(SessionRules, EffectiveHeightAndBitrate) {
  // The rows fix the bitrate tiers: up to 480 lines gives 2.5 Mbit/s, up to 720 gives 5, up to
  // 1080 or a height of 0 gives 9, and above that gives 16. Any rate above 30 fps multiplies the
  // tier by 1.5, for example 720 at 31 fps gives 7.5 M. On height, a request of 0 with a cap below
  // 1080 takes the cap, a request above the cap is cut to it (2000 with 1080 gives 1080), and a
  // cap of 0 gives 0.
  const HeightCase cases[] = {
      {0, 1080, 0, 30, 9'000'000},        {0, 1080, 0, 60, 13'500'000},
      {720, 1080, 720, 30, 5'000'000},    {480, 1080, 480, 30, 2'500'000},
      {481, 1080, 481, 30, 5'000'000},    {0, 720, 720, 30, 5'000'000},
      {0, 2160, 0, 30, 9'000'000},        {1440, 2160, 1440, 30, 16'000'000},
      {1440, 2160, 1440, 31, 24'000'000}, {2000, 1080, 1080, 30, 9'000'000},
      {720, 0, 0, 30, 9'000'000},         {0, 0, 0, 30, 9'000'000},
      {0, 1079, 1079, 30, 9'000'000},     {1, 1080, 1, 0, 2'500'000},
      {720, 1080, 720, 31, 7'500'000},    {480, 1080, 480, 4294967295u, 3'750'000},
      {4294967295u, 4294967295u, 4294967295u, 30, 16'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "requested " << c.requested << " max " << c.max_height << " fps " << c.fps);
    // The height goes through the cap first, and video_bitrate sees only the capped value, so a
    // request of 2000 is billed as 1080.
    uint32_t h = effective_height(c.requested, c.max_height);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(video_bitrate(h, c.fps), c.bitrate);
  }
}

TEST(SessionRules, PublishOptionsOfBothPaths) {
  // Uses the hardware path with fps 0 to show that the published framerate is raised to 1 while
  // the bitrate passes through unchanged.
  auto hw = video_publish_options(true, 9'000'000, 0);
  ASSERT_TRUE(hw.video_encoding.has_value());
  EXPECT_EQ(hw.video_encoding->max_bitrate, 9'000'000u);
  EXPECT_EQ(hw.video_encoding->max_framerate, 1.0);  // fps 0 publishes 1
  EXPECT_EQ(hw.video_codec, room::VideoCodec::kH264);
  EXPECT_FALSE(hw.simulcast);
  EXPECT_EQ(hw.source, room::TrackSource::kScreenShare);
  EXPECT_EQ(hw.degradation_preference, room::DegradationPreference::kMaintainResolution);
  EXPECT_EQ(hw.publish_tag, 6);
  EXPECT_EQ(hw.stream, "");

  // The software path differs from the hardware path only in codec, simulcast and tag. The bitrate
  // and the 60 fps are published as given.
  auto sw = video_publish_options(false, 13'500'000, 60);
  EXPECT_EQ(sw.video_encoding->max_bitrate, 13'500'000u);
  EXPECT_EQ(sw.video_encoding->max_framerate, 60.0);
  EXPECT_EQ(sw.video_codec, room::VideoCodec::kVp8);
  EXPECT_TRUE(sw.simulcast);
  EXPECT_EQ(sw.source, room::TrackSource::kScreenShare);
  EXPECT_EQ(sw.degradation_preference, room::DegradationPreference::kMaintainResolution);
  EXPECT_EQ(sw.publish_tag, 0);
}

}  // namespace
}  // namespace qrvl::session
