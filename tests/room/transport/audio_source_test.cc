#include "room/transport/audio_source.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace qrvl::room::transport {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint64_t kPerMs = kRate / 1000 * kChannels;  // interleaved samples per millisecond

AudioFrame frame_ms(uint32_t ms, uint32_t rate = kRate, uint32_t channels = kChannels) {
  AudioFrame f;
  f.sample_rate = rate;
  f.num_channels = channels;
  f.samples_per_channel = rate / 1000 * ms;
  f.data.assign(size_t{f.samples_per_channel} * channels, 1000);
  return f;
}

// Runs captures on an io_context in this thread; the consumer ticks only when the test says so, on a
// clock that moves only when the test moves it.
struct Rig {
  int64_t now = 1'000'000'000;
  std::shared_ptr<RoomAudioSourceImpl> src =
      std::make_shared<RoomAudioSourceImpl>(kRate, kChannels, 1000, false, [this] { return now; });
  boost::asio::io_context io;

  std::shared_ptr<std::optional<Status>> start(AudioFrame f) {
    auto out = std::make_shared<std::optional<Status>>();
    boost::asio::co_spawn(io, src->capture_frame(std::move(f)), [out](std::exception_ptr, Status st) { *out = std::move(st); });
    settle();
    return out;
  }
  void settle() {
    io.restart();
    io.run_for(15ms);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) src->tick();
    settle();
  }
  uint64_t buffered_ms() const { return src->buffered_samples() / kPerMs; }
};

std::string text(const std::optional<Status>& s) { return !s ? "pending" : s->ok() ? "ok" : s->error().message(); }

TEST(RoomAudioSource, QueueRules) {
  {
    SCOPED_TRACE("accepted at once up to the queue's length, then waits until drained back");
    Rig r;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(text(*r.start(frame_ms(10))), "ok") << i;
    EXPECT_EQ(r.buffered_ms(), 1000u);
    auto waiting = r.start(frame_ms(10));
    EXPECT_EQ(text(*waiting), "pending");
    SCOPED_TRACE("an earlier capture still waits: refused at once");
    EXPECT_EQ(text(*r.start(frame_ms(10))), "failed to capture frame");
    r.ticks(1);
    EXPECT_EQ(text(*waiting), "ok");
    EXPECT_EQ(r.buffered_ms(), 1000u);
    EXPECT_EQ(r.src->silent_ticks(), 0u);
  }
  {
    SCOPED_TRACE("beyond twice the queue: refused at once, nothing kept");
    Rig r;
    ASSERT_EQ(text(*r.start(frame_ms(1000))), "ok");
    EXPECT_EQ(text(*r.start(frame_ms(1010))), "failed to capture frame");
    EXPECT_EQ(r.buffered_ms(), 1000u);
    EXPECT_EQ(text(*r.start(frame_ms(2010))), "failed to capture frame");
  }
  {
    SCOPED_TRACE("format mismatch");
    Rig r;
    EXPECT_EQ(text(*r.start(frame_ms(10, 44100, kChannels))), "sample_rate and num_channels don't match");
    EXPECT_EQ(text(*r.start(frame_ms(10, kRate, 1))), "sample_rate and num_channels don't match");
    EXPECT_EQ(r.buffered_ms(), 0u);
  }
  {
    SCOPED_TRACE("silence when less than 10 ms is buffered; partial sound kept");
    Rig r;
    r.ticks(3);
    EXPECT_EQ(r.src->silent_ticks(), 3u);
    ASSERT_EQ(text(*r.start(frame_ms(5))), "ok");
    r.ticks(1);
    EXPECT_EQ(r.src->silent_ticks(), 4u);
    EXPECT_EQ(r.buffered_ms(), 5u);
    ASSERT_EQ(text(*r.start(frame_ms(5))), "ok");
    r.ticks(1);
    EXPECT_EQ(r.src->silent_ticks(), 4u);
    EXPECT_EQ(r.buffered_ms(), 0u);
  }
  {
    SCOPED_TRACE("a frame longer than the queue goes in queue-sized pieces");
    Rig r;
    auto long_one = r.start(frame_ms(1500));
    EXPECT_EQ(text(*long_one), "pending");
    EXPECT_EQ(r.buffered_ms(), 1500u);
    r.ticks(49);
    EXPECT_EQ(text(*long_one), "pending");
    r.ticks(1);
    EXPECT_EQ(text(*long_one), "ok");
    EXPECT_EQ(r.buffered_ms(), 1000u);
  }
}

TEST(RoomAudioSource, AWaitingCaptureOutlastsAConsumerHeldUpForSeconds) {
  // The consumer does not run for longer than 5 s (a starved thread); the capture waits for room all
  // along, and the sound goes on as soon as the consumer runs again.
  Rig r;
  ASSERT_EQ(text(*r.start(frame_ms(1000))), "ok");
  auto waiting = r.start(frame_ms(10));
  const auto held_until = std::chrono::steady_clock::now() + 5500ms;
  while (std::chrono::steady_clock::now() < held_until) r.settle();
  EXPECT_EQ(text(*waiting), "pending");
  r.ticks(1);
  EXPECT_EQ(text(*waiting), "ok");
  for (int i = 0; i < 50; ++i) {
    auto next = r.start(frame_ms(10));
    r.ticks(1);
    ASSERT_EQ(text(*next), "ok") << i;
  }
  EXPECT_EQ(r.buffered_ms(), 1000u);
  EXPECT_EQ(r.src->silent_ticks(), 0u);
}

TEST(RoomAudioSource, AfterTheConsumerWasHeldUpTheLateSoundGoesAndTheDelayIsBackAtItsFloor) {
  // One second of sound waits (captured as it came, 10 ms apart), and a capture waits behind it; the
  // consumer then stands still for 3 s. Its next step drops everything late, the waiting capture goes
  // through, and from then on each 10 ms leaves as soon as it was captured.
  Rig r;
  auto captured_now = [&r] {
    AudioFrame f = frame_ms(10);
    f.capture_time_us = r.now;
    return f;
  };
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(text(*r.start(captured_now())), "ok") << i;
    r.now += 10'000;
  }
  auto waiting = r.start(captured_now());
  EXPECT_EQ(text(*waiting), "pending");
  r.now += 3'000'000;
  r.ticks(1);
  EXPECT_EQ(text(*waiting), "ok");
  EXPECT_EQ(r.src->dropped_samples(), 1010 * kPerMs);  // all of it, the waiting capture's 10 ms too
  const uint64_t silent = r.src->silent_ticks();
  for (int i = 0; i < 50; ++i) {
    r.now += 10'000;
    ASSERT_EQ(text(*r.start(captured_now())), "ok");
    r.ticks(1);
    EXPECT_LE(r.buffered_ms(), 10u) << i;
  }
  EXPECT_EQ(r.src->dropped_samples(), 1010 * kPerMs);  // nothing fresh is dropped
  EXPECT_LE(r.src->silent_ticks(), silent + 1);
}

TEST(RoomAudioSource, SoundCapturedLongBeforeItCameIsDroppedAtTheFirstStep) {
  // The whole program stood still for 2 s while the device kept capturing: the sound arrives at once,
  // each frame with its own capture time. Only what is at most 30 ms old is sent.
  Rig r;
  const int64_t resumed = r.now;
  for (int i = 0; i < 99; ++i) {
    AudioFrame f = frame_ms(10);
    f.capture_time_us = resumed - 2'000'000 + i * 20'000;  // 20 ms apart: what is left of 2 s
    ASSERT_EQ(text(*r.start(std::move(f))), "ok");
  }
  AudioFrame fresh = frame_ms(10);
  fresh.capture_time_us = resumed - 5'000;
  ASSERT_EQ(text(*r.start(std::move(fresh))), "ok");
  r.ticks(1);
  EXPECT_EQ(r.src->dropped_samples(), 99 * 10 * kPerMs);
  EXPECT_EQ(r.buffered_ms(), 0u);
  EXPECT_EQ(r.src->silent_ticks(), 0u);  // the fresh 10 ms went out
}

TEST(RoomAudioSource, FactoryRefusesBadFormats) {
  EXPECT_FALSE(make_audio_source({}, 48000, 2, 1005).ok());
  EXPECT_FALSE(make_audio_source({}, 48000, 2, 0).ok());
  EXPECT_FALSE(make_audio_source({}, 0, 2, 1000).ok());
  EXPECT_FALSE(make_audio_source({}, 48000, 0, 1000).ok());
  EXPECT_TRUE(make_audio_source({}, 44100, 2, 1000).ok());
  // Any count up to what GStreamer's raw audio carries; more than two are folded into stereo.
  EXPECT_TRUE(make_audio_source({}, 48000, 12, 1000).ok());
  EXPECT_TRUE(make_audio_source({}, 48000, kMaxAudioChannels, 1000).ok());
  EXPECT_FALSE(make_audio_source({}, 48000, kMaxAudioChannels + 1, 1000).ok());
}

// The stereo that one interleaved sample frame folds into.
std::pair<float, float> fold(const std::array<std::vector<float>, 2>& m, const std::vector<float>& frame) {
  float l = 0, r = 0;
  for (size_t c = 0; c < frame.size(); ++c) l += m[0][c] * frame[c], r += m[1][c] * frame[c];
  return {l, r};
}

TEST(StereoFold, EachSpeakerGoesToItsSideAndNothingClips) {
  // 5.1 in the speaker mask's order: FL FR FC LFE BL BR.
  const auto m = stereo_fold(6);
  const float k = 1 / (1 + 2 * 0.70710678f);  // the left row sums to 1 + 0.707 + 0.707 before scaling
  struct Case {
    const char* what;
    std::vector<float> frame;
    float left, right;
  } cases[] = {
      {"front left", {1, 0, 0, 0, 0, 0}, k, 0},
      {"front right", {0, 1, 0, 0, 0, 0}, 0, k},
      {"centre, to both at -3 dB", {0, 0, 1, 0, 0, 0}, 0.70710678f * k, 0.70710678f * k},
      {"LFE, nowhere", {0, 0, 0, 1, 0, 0}, 0, 0},
      {"back left", {0, 0, 0, 0, 1, 0}, 0.70710678f * k, 0},
      {"back right", {0, 0, 0, 0, 0, 1}, 0, 0.70710678f * k},
      {"all at full scale, at most full scale", {1, 1, 1, 1, 1, 1}, 1, 1},
      {"all at minus full scale", {-1, -1, -1, -1, -1, -1}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [l, r] = fold(m, c.frame);
    EXPECT_NEAR(l, c.left, 1e-5);
    EXPECT_NEAR(r, c.right, 1e-5);
  }
}

TEST(StereoFold, EveryChannelCountIsFoldedSymmetricallyWithinFullScale) {
  for (uint32_t n = 3; n <= kMaxAudioChannels; ++n) {
    SCOPED_TRACE(std::to_string(n) + " channels");
    const auto m = stereo_fold(n);
    ASSERT_EQ(m[0].size(), n);
    ASSERT_EQ(m[1].size(), n);
    float left = 0, right = 0;
    for (uint32_t c = 0; c < n; ++c) {
      EXPECT_GE(m[0][c], 0);
      EXPECT_GE(m[1][c], 0);
      left += m[0][c];
      right += m[1][c];
    }
    EXPECT_LE(std::max(left, right), 1.0f + 1e-5f);  // a frame at full scale stays within it
    EXPECT_NEAR(std::max(left, right), 1.0f, 1e-5f);  // and is not made quieter than it must be
    EXPECT_GT(m[0][0], m[1][0]);                      // front left leans left
    EXPECT_GT(m[1][1], m[0][1]);
    EXPECT_EQ(m[0][2], m[1][2]);  // the centre is in the middle
    if (n > 3) {
      EXPECT_EQ(m[0][3] + m[1][3], 0);  // the LFE is left out
    }
    if (n > 18) {
      EXPECT_GT(m[0][18], 0);  // channels past the speaker mask still count
    }
  }
}

}  // namespace
}  // namespace qrvl::room::transport
