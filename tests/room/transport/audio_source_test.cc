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

// Runs captures on an io_context in this thread; the consumer ticks only when the test says so.
struct Rig {
  std::shared_ptr<RoomAudioSourceImpl> src = std::make_shared<RoomAudioSourceImpl>(kRate, kChannels, 1000, false);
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

TEST(RoomAudioSource, QueueSizeIsComputedIn64Bits) {
  // 384 kHz × 8 channels × 1000 s would overflow 32 bits.
  AudioQueue q(384000, 8, 1'000'000);
  EXPECT_EQ(q.queue_samples(), uint64_t{384000} * 8 * 1000);
  EXPECT_EQ(q.chunk_samples(), 3840u * 8);
}

TEST(RoomAudioSource, FactoryRefusesBadFormats) {
  EXPECT_FALSE(make_audio_source({}, 48000, 2, 1005).ok());
  EXPECT_FALSE(make_audio_source({}, 48000, 2, 0).ok());
  EXPECT_FALSE(make_audio_source({}, 0, 2, 1000).ok());
  EXPECT_FALSE(make_audio_source({}, 48000, 0, 1000).ok());
  EXPECT_TRUE(make_audio_source({}, 44100, 2, 1000).ok());
}

}  // namespace
}  // namespace qrvl::room::transport
