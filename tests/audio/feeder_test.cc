#include "audio/feeder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <numeric>

#include "doubles.h"

namespace qrvl::audio {
namespace {

using testing::RecordingAudioSource;

// The feeder on a private context; poll() runs it until it waits for the next chunk.
struct FeederRun {
  boost::asio::io_context ctx;
  std::shared_ptr<RecordingAudioSource> source = std::make_shared<RecordingAudioSource>();
  std::optional<ChunkSender> tx;
  bool ended = false;
  int16_t next = 0;  // samples are numbered so that order and losses show

  explicit FeederRun(size_t frame_length, uint32_t rate = 48000, uint32_t channels = 2,
                     size_t max_waiting = 1 << 20) {
    auto [s, r] = make_chunk_channel(max_waiting);
    tx.emplace(std::move(s));
    AudioFeeder f{std::move(r), frame_length, source, rate, channels, rate / 100};
    boost::asio::co_spawn(ctx, run_audio_feeder(std::move(f)), [this](std::exception_ptr) { ended = true; });
    poll();
  }
  void poll() {
    ctx.restart();
    ctx.poll();
  }
  void send(size_t n, int64_t captured_us = 0) {
    AudioChunk c{std::vector<int16_t>(n), captured_us};
    for (auto& s : c.samples) s = next++;
    tx->send(std::move(c));
    poll();
  }
  void close() {
    tx.reset();
    poll();
  }
};

TEST(AudioFeeder, CutsTheJoinedStreamIntoWholeFrames) {
  struct Case {
    std::string name;
    size_t frame_length;
    std::vector<size_t> chunks;
    std::vector<size_t> frames_after;  // frames captured after each chunk
  } cases[] = {
      {"882-sample chunks at 960", 960, {882, 882, 882, 882, 882}, {0, 1, 2, 3, 4}},
      {"one chunk of three frames", 960, {3000, 0}, {3, 3}},
      {"empty chunks change nothing", 960, {0, 0, 500, 0, 460}, {0, 0, 0, 0, 1}},
      {"frame length 441", 441, {441, 440, 1, 1000}, {1, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeederRun run(c.frame_length);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      run.send(c.chunks[i]);
      EXPECT_EQ(run.source->count(), c.frames_after[i]) << "after chunk " << i;
    }
    int16_t expect = 0;
    for (const auto& f : run.source->frames) {
      ASSERT_EQ(f.data.size(), c.frame_length);
      EXPECT_EQ(f.sample_rate, 48000u);
      EXPECT_EQ(f.num_channels, 2u);
      EXPECT_EQ(f.samples_per_channel, 480u);
      for (int16_t s : f.data) ASSERT_EQ(s, expect++);  // no sample reordered, lost or padded
    }
    EXPECT_FALSE(run.ended);
    run.close();
    EXPECT_TRUE(run.ended);
  }
}

TEST(AudioFeeder, EachFrameCarriesTheCaptureTimeOfItsFirstSample) {
  // 48 kHz stereo: 960 samples a frame, 2 samples (one sample frame) every 20.8 µs.
  struct Chunk {
    size_t samples;
    int64_t captured_us;
  };
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    std::vector<int64_t> frame_times;
  } cases[] = {
      {"whole frames keep their chunk's time", {{960, 1'000'000}, {1920, 1'010'000}}, {1'000'000, 1'010'000, 1'020'000}},
      {"a frame that starts inside a chunk counts on from its time",
       {{882, 1'000'000}, {882, 1'009'187}, {882, 1'018'375}}, {1'000'000, 1'009'999}},
      {"a frame joining two chunks takes the time of the first",
       {{1000, 2'000'000}, {920, 2'100'000}}, {2'000'000, 2'010'000}},
      {"after a gap the time jumps with the sound",
       {{960, 1'000'000}, {500, 1'500'000}, {460, 1'505'208}, {960, 1'510'000}}, {1'000'000, 1'500'000, 1'510'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeederRun run(960);
    for (const Chunk& k : c.chunks) run.send(k.samples, k.captured_us);
    std::vector<int64_t> times;
    for (const auto& f : run.source->frames) times.push_back(f.capture_time_us);
    EXPECT_EQ(times, c.frame_times);
  }
}

TEST(AudioFeeder, DropsWhatIsLeftWhenTheChannelCloses) {
  FeederRun run(960);
  run.send(960 + 500);
  EXPECT_EQ(run.source->count(), 1u);
  run.close();
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.source->count(), 1u);  // the 500 samples never reach the source
}

TEST(AudioFeeder, EndsSilentlyWhenACaptureFails) {
  FeederRun run(960);
  run.source->fail_at = 2;
  run.send(960 * 4);
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.source->count(), 2u);
  EXPECT_FALSE(run.tx->send(AudioChunk{std::vector<int16_t>(960), 0}));  // later chunks are discarded
}

TEST(AudioFeeder, ZeroFrameLengthEndsAtOnce) {
  FeederRun run(0);
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.source->count(), 0u);
}

TEST(ChunkChannel, KeepsTheNewestSamplesWithinItsLimit) {
  auto [tx, rx] = make_chunk_channel(2000);
  for (int i = 0; i < 10; ++i) tx.send(AudioChunk{std::vector<int16_t>(480, static_cast<int16_t>(i)), i});
  EXPECT_EQ(rx.queued_samples(), 1920u);  // four chunks of 480 fit in 2000
  for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.try_recv()->samples.front(), i);
  EXPECT_FALSE(rx.try_recv());
  tx.send(AudioChunk{std::vector<int16_t>(5000, 7), 10});  // one chunk beyond the limit still stays: the newest
  EXPECT_EQ(rx.try_recv()->samples.size(), 5000u);
  EXPECT_EQ(rx.queued_samples(), 0u);
}

TEST(ChunkChannel, AFeederThatFallsBehindLosesTheOldestChunksOnly) {
  FeederRun run(960, 48000, 2, 960 * 3);
  // The feeder does not run while the chunks come: ten frames' worth wait, three are kept.
  for (int i = 0; i < 10; ++i) {
    AudioChunk c{std::vector<int16_t>(960, static_cast<int16_t>(i)), i};
    run.tx->send(std::move(c));
  }
  run.poll();
  ASSERT_GE(run.source->count(), 3u);
  std::vector<int16_t> firsts;
  for (auto& f : run.source->frames) firsts.push_back(f.data.front());
  // The chunk handed over before the backlog (parked receive) plus the newest three.
  EXPECT_EQ(firsts, (std::vector<int16_t>{0, 7, 8, 9}));
}

}  // namespace
}  // namespace qrvl::audio
