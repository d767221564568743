/*
 * Checks two x264 setting helpers: slice_threads, which picks a slice thread count from the
 * picture height and core count, and apply_rate_control, which fills the rate-control part of
 * x264_param_t from a Config.
 */
#include "platform/mf/x264_settings.h"

#include <gtest/gtest.h>

namespace qrvl::mf::x264 {
namespace {

TEST(X264Settings, SliceThreadsFollowThePictureHeightWithinTheCores) {
  struct Case {
    uint32_t height;
    unsigned cores;
    int threads;
  };
  // The count grows with height but stops at the core count (2160 rows on 2 cores gives 2) and at
  // 8 (4320 rows on 16 cores); zero or one core gives 1.
  const Case cases[] = {{2, 8, 1},    {480, 8, 1},  {720, 8, 2},   {1080, 8, 4}, {1440, 8, 5},
                        {2160, 8, 8}, {4320, 16, 8}, {2160, 2, 2}, {1080, 0, 1}, {1080, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << " rows, " << c.cores << " cores");
    EXPECT_EQ(slice_threads(c.height, c.cores), c.threads);
  }
}

// Constant bitrate keeps its mean and peak; low-latency mode only shortens the buffer to five
// frame intervals, never beyond the second it has otherwise.
TEST(X264Settings, LowLatencyConstantBitrateBuffersFiveFrames) {
  struct Case {
    uint32_t bitrate, fps_num, fps_den;
    bool low_latency;
    int buffer_kbit;
  };
  // Five frame intervals in kbit: 9000 * 5 / 30 = 1500; 16000 * 5 * 1001 / 30000 = 2669.3, kept as
  // 2669; at 1 fps five intervals exceed a second, so 2500; a zero frame rate falls back to one
  // second, 9000.
  const Case cases[] = {{9'000'000, 30, 1, true, 1500},  {9'000'000, 30, 1, false, 9000},
                        {9'000'000, 60, 1, true, 750},   {16'000'000, 30000, 1001, true, 2669},
                        {2'500'000, 1, 1, true, 2500},   {9'000'000, 0, 1, true, 9000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bitrate << " bit/s at " << c.fps_num << "/" << c.fps_den
                                    << (c.low_latency ? " low latency" : ""));
    Config config;
    config.rate_mode = kRateControlCbr;
    config.mean_bitrate = c.bitrate;
    // max_bitrate is twice the mean, yet the expected VBV peak equals the mean.
    config.max_bitrate = 2 * c.bitrate;
    config.fps_num = c.fps_num;
    config.fps_den = c.fps_den;
    config.low_latency = c.low_latency;
    x264_param_t p;
    x264_param_default(&p);
    apply_rate_control(p, config);
    EXPECT_EQ(p.rc.i_rc_method, X264_RC_ABR);
    EXPECT_EQ(p.rc.i_bitrate, static_cast<int>(c.bitrate / 1000));
    EXPECT_EQ(p.rc.i_vbv_max_bitrate, static_cast<int>(c.bitrate / 1000));
    EXPECT_EQ(p.rc.i_vbv_buffer_size, c.buffer_kbit);
  }
}

}  // namespace
}  // namespace qrvl::mf::x264
