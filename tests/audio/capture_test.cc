/*
 * Tests the audio capture path: the converters that turn unsigned 16-bit and float samples into
 * signed 16-bit, on_audio_data, which turns each packet into one chunk on a bounded chunk channel,
 * and run_audio_capture on its own thread against the fake device from doubles.h. CaptureRun owns
 * that thread and the shared stop flag. The tests check which single status line each failure
 * prints by catching lines with StatusCapture. They check that the channel has closed through
 * senders_gone on the receiver.
 */
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "doubles.h"

namespace qrvl::audio {
namespace {

using testing::FakeAudioState;
using testing::FakeDevice;
using testing::StatusCapture;
using namespace std::chrono_literals;

// The cases expect scaling by 32767 with truncation toward zero: 0.5 gives 16383.5, which becomes
// 16383, and 0.1 gives 3276.7, which becomes 3276. Values beyond ±1, including the infinities,
// clamp to ±32767 and never to -32768. NaN gives 0.
TEST(SampleConversion, Float) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},  {-1.0f, -32767},   {0.5f, 16383},  {-0.5f, -16383},   {0.99999f, 32766},
               {2.0f, 32767},  {-3.0f, -32767},   {NAN, 0},       {0.00002f, 0},     {-0.00002f, 0},
               {0.1f, 3276},   {inf, 32767},      {-inf, -32767}, {0.0f, 0},         {-0.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sample_from_f32(c.in), c.out);
  }
}

// Unsigned samples are shifted down by 32768, so 0 becomes -32768, 32768 becomes 0 and 65535
// becomes 32767.
TEST(SampleConversion, Unsigned) {
  struct Case {
    uint16_t in;
    int16_t out;
  } cases[] = {{0, -32768}, {1, -32767}, {32767, -1}, {32768, 0}, {65535, 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sample_from_u16(c.in), c.out);
  }
}

// The samples of a received chunk, and when it was captured.
std::pair<std::vector<int16_t>, int64_t> got(std::optional<AudioChunk> c) {
  // An absent chunk maps to empty samples with time -1, so a missing receive fails the comparison
  // instead of dereferencing an empty optional.
  if (!c) return {{}, -1};
  return {std::move(c->samples), c->captured_us};
}

// Five packets go in and five chunks come out in the same order, each keeping its capture time.
// The 960-sample float packet checks that the length is kept and that 0.25 becomes 8191, because
// 0.25 × 32767 = 8191.75 is truncated.
TEST(SampleConversion, EachFormatMakesOneChunkOfThePacketsLengthWithItsCaptureTime) {
  auto [tx, rx] = make_chunk_channel(1 << 20);
  const int16_t s16[] = {0, -1, 32767, -32768};
  on_audio_data(std::span<const int16_t>(s16), 1'000, tx);
  const uint16_t u16[] = {0, 32768, 65535};
  on_audio_data(std::span<const uint16_t>(u16), 2'000, tx);
  const float f32[] = {1.0f, -1.0f, 0.5f};
  on_audio_data(std::span<const float>(f32), 3'000, tx);
  on_audio_data(std::span<const float>(), 4'000, tx);  // an empty packet is still sent
  std::vector<float> stereo480(960, 0.25f);
  on_audio_data(std::span<const float>(stereo480), 5'000, tx);

  using Got = std::pair<std::vector<int16_t>, int64_t>;
  EXPECT_EQ(got(rx.try_recv()), (Got{{0, -1, 32767, -32768}, 1'000}));
  EXPECT_EQ(got(rx.try_recv()), (Got{{-32768, 0, 32767}, 2'000}));
  EXPECT_EQ(got(rx.try_recv()), (Got{{32767, -32767, 16383}, 3'000}));
  EXPECT_EQ(got(rx.try_recv()), (Got{{}, 4'000}));
  auto big = got(rx.try_recv());
  EXPECT_EQ(big.first.size(), 960u);
  EXPECT_EQ(big.first.front(), 8191);
  EXPECT_EQ(big.second, 5'000);
  // The channel is now empty, which shows that each call made exactly one chunk, with nothing
  // split or merged.
  EXPECT_FALSE(rx.try_recv());
}

// The receiver is destroyed inside the braces before anything is sent, so on_audio_data must
// neither fail nor print a status line.
TEST(SampleConversion, ChunksForAGoneReceiverAreDroppedSilently) {
  StatusCapture status;
  auto [tx, rx] = make_chunk_channel(1000);
  { ChunkReceiver gone = std::move(rx); }
  const int16_t s[] = {1, 2};
  on_audio_data(std::span<const int16_t>(s), 1, tx);
  EXPECT_TRUE(status.lines().empty());
}

struct CaptureRun {
  std::shared_ptr<FakeAudioState> state = std::make_shared<FakeAudioState>();
  StopFlag stop = make_stop_flag();
  std::optional<ChunkReceiver> rx;
  std::thread thread;
  // Set by the capture thread after run_audio_capture returns; wait_ended polls it.
  std::atomic<bool> ended{false};

  void start(audio_io::SampleFormat format) {
    auto [tx, r] = make_chunk_channel(1 << 20);
    rx.emplace(std::move(r));
    AudioCaptureJob job{audio_io::StreamConfig{2, 48000},
                        std::make_unique<FakeDevice>(state, audio_io::OutputConfig{48000, 2, format}),
                        std::move(tx), stop, format};
    // The job, and with it the sender, is moved into the thread, so rx->senders_gone() shows when
    // run_audio_capture has dropped the sender.
    thread = std::thread([this, job = std::move(job)]() mutable {
      run_audio_capture(std::move(job));
      ended = true;
    });
  }
  bool wait_ended(std::chrono::milliseconds timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return ended;
  }
  // The flag is set first so that a running capture leaves its loop. If the thread does not end
  // within the default 3 s, it is detached so the test binary does not hang in join.
  ~CaptureRun() {
    *stop = true;
    if (wait_ended()) {
      thread.join();
    } else {
      thread.detach();
    }
  }
};

TEST(AudioCapture, UnsupportedFormatsPrintOneLineAndCloseTheChannel) {
  using F = audio_io::SampleFormat;
  // The formats listed here should each be refused before any stream is built.
  for (F f : {F::kI8, F::kI32, F::kI64, F::kU8, F::kU32, F::kU64, F::kF64}) {
    std::string name(audio_io::format_name(f));
    SCOPED_TRACE(name);
    StatusCapture status;
    CaptureRun run;
    run.start(f);
    ASSERT_TRUE(run.wait_ended());
    EXPECT_EQ(status.lines(), std::vector<std::string>{"[quorval-screenshare] формат звука " + name + " не поддержан\n"});
    EXPECT_TRUE(run.rx->senders_gone());
    // No stream config was requested for them, yet the device must still be released.
    EXPECT_FALSE(run.state->built_config);
    EXPECT_TRUE(run.state->device_released);
  }
}

// A build failure and a play failure each print their own prefix followed by the error text.
// stream_dropped is true only when play failed, because a failed build never creates a FakeStream.
TEST(AudioCapture, BuildAndPlayErrorsEndTheThreadWithTheirLine) {
  struct Case {
    bool fail_build;
    std::string line;
  } cases[] = {
      {true, "[quorval-screenshare] звук недоступен: " + std::string(audio_io::kStreamConfigNotSupported) + "\n"},
      {false, "[quorval-screenshare] звук не запустился: " + std::string(audio_io::kStreamDeviceGone) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    StatusCapture status;
    CaptureRun run;
    if (c.fail_build) {
      run.state->build_error = Error(std::string(audio_io::kStreamConfigNotSupported));
    } else {
      run.state->play_error = Error(std::string(audio_io::kStreamDeviceGone));
    }
    run.start(audio_io::SampleFormat::kF32);
    ASSERT_TRUE(run.wait_ended());
    EXPECT_EQ(status.lines(), std::vector<std::string>{c.line});
    EXPECT_TRUE(run.rx->senders_gone());  // the data callback and its sender are gone
    EXPECT_EQ(run.state->stream_dropped.load(), !c.fail_build);
    EXPECT_TRUE(run.state->device_released);
  }
}

// After play, a delivered float packet reaches the receiver converted, with 0.5 becoming 16383.
// The thread keeps running, as checked 250 ms later, until the stop flag is set. It then drops the
// stream, releases the sender and prints nothing.
TEST(AudioCapture, RunsUntilStopFlagThenDropsTheStreamQuietly) {
  StatusCapture status;
  CaptureRun run;
  run.start(audio_io::SampleFormat::kF32);
  auto end = std::chrono::steady_clock::now() + 3s;
  while (!run.state->played && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(run.state->played);
  EXPECT_EQ(run.state->built_config->sample_rate, 48000u);
  EXPECT_EQ(run.state->built_config->channels, 2u);
  const float packet[] = {0.5f, -0.5f};
  run.state->deliver(packet, 7'000);
  EXPECT_EQ(got(run.rx->try_recv()), (std::pair<std::vector<int16_t>, int64_t>{{16383, -16383}, 7'000}));
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(run.ended);
  *run.stop = true;
  ASSERT_TRUE(run.wait_ended());
  EXPECT_TRUE(run.state->stream_dropped);
  EXPECT_TRUE(run.rx->senders_gone());
  EXPECT_TRUE(status.lines().empty());
}

TEST(AudioCapture, StreamErrorPrintsOnceAndTheThreadWaitsForStopFlag) {
  StatusCapture status;
  CaptureRun run;
  run.start(audio_io::SampleFormat::kF32);
  auto end = std::chrono::steady_clock::now() + 3s;
  while (!run.state->played && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(run.state->played);
  run.state->fail_stream(Error(std::string(audio_io::kDeviceNotAvailable)));
  // The line is checked right after fail_stream returns, without waiting, so the capture must
  // print it from inside the error callback.
  EXPECT_EQ(status.lines(), std::vector<std::string>{"[quorval-screenshare] поток звука: " +
                                                     std::string(audio_io::kDeviceNotAvailable) + "\n"});
  EXPECT_TRUE(run.rx->senders_gone());
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(run.ended);  // still polling StopFlag with a dead stream
  *run.stop = true;
  ASSERT_TRUE(run.wait_ended());
  EXPECT_TRUE(run.state->stream_dropped);
  // Stopping after a stream error adds no second line.
  EXPECT_EQ(status.lines().size(), 1u);
}

}  // namespace
}  // namespace qrvl::audio
