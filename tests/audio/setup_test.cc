/*
 * Tests the system-audio set-up against the fake host and room: 10 ms frame sizing, a successful
 * publish with its capture-to-source path, each failure before success, an unsupported sample
 * format, and a refused thread. SetupRun runs start_system_audio_with on its own io_context and
 * replaces spawn_thread with a recorder. Because of that, each test decides whether and where the
 * capture body runs. The feeder runs again only when a test restarts and reruns ctx.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "audio/setup.h"
#include "audio/system_audio.h"
#include "doubles.h"

namespace qrvl::audio {
namespace {

using testing::FakeHost;
using testing::FakeRoom;
using namespace std::chrono_literals;

// Samples per channel is rate / 100, truncated, and length is that times channels. So 44100 gives
// 441 × 2 = 882, 22050 gives 220, and 99 Hz gives 0, as do 0 channels.
TEST(FrameShape, TenMillisecondsOfInterleavedSamples) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    uint32_t per_channel;
    size_t length;
  } cases[] = {{48000, 2, 480, 960}, {44100, 2, 441, 882}, {48000, 6, 480, 2880}, {22050, 1, 220, 220},
               {8000, 1, 80, 80},    {99, 2, 0, 0},        {48000, 0, 480, 0},    {192000, 8, 1920, 15360}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
    FrameShape s = frame_shape(c.rate, c.channels);
    EXPECT_EQ(s.samples_per_channel, c.per_channel);
    EXPECT_EQ(s.frame_length, c.length);
  }
}

// The set-up on a private context; the capture thread is captured, not started, unless asked.
struct SetupRun {
  FakeHost host;
  FakeRoom room;
  boost::asio::io_context ctx;
  // Capture bodies handed to spawn_thread are kept here unrun.
  std::vector<std::function<void()>> threads;
  bool start_threads = false;

  // Drives the coroutine one handler at a time for up to 2 s, so a stuck set-up becomes an error
  // instead of a hang.
  Status run() {
    SystemAudioParts parts;
    parts.host = &host;
    parts.spawn_thread = [this](std::function<void()> body) {
      threads.push_back(std::move(body));
      return Status{};
    };
    auto f = boost::asio::co_spawn(ctx, start_system_audio_with(room, make_stop_flag(), parts),
                                   boost::asio::use_future);
    auto end = std::chrono::steady_clock::now() + 2s;
    while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
      ctx.run_one_for(50ms);
    }
    if (f.wait_for(0s) != std::future_status::ready) return Error("set-up did not finish");
    return f.get();
  }
};

TEST(SystemAudioSetup, PublishesScreenAudioAndStartsBothWorkers) {
  SetupRun r;
  Status s = r.run();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(r.room.published.size(), 1u);
  EXPECT_EQ(r.room.published[0].name, "screen-audio");
  EXPECT_EQ(r.room.published[0].options.source, room::TrackSource::kScreenShareAudio);
  room::TrackPublishOptions defaults;
  EXPECT_EQ(r.room.published[0].options.simulcast, defaults.simulcast);
  EXPECT_FALSE(r.room.published[0].options.video_encoding);
  ASSERT_TRUE(r.room.source_options);
  EXPECT_FALSE(r.room.source_options->echo_cancellation);
  EXPECT_FALSE(r.room.source_options->noise_suppression);
  EXPECT_FALSE(r.room.source_options->auto_gain_control);
  EXPECT_EQ(r.room.source_rate, 48000u);
  EXPECT_EQ(r.room.source_channels, 2u);
  EXPECT_EQ(r.room.source_queue_ms, 1000u);
  ASSERT_EQ(r.threads.size(), 1u);

  // The capture thread feeds the feeder through the channel: one 10 ms frame reaches the source.
  std::thread capture(r.threads[0]);
  auto end = std::chrono::steady_clock::now() + 3s;
  while (!r.host.state->played && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(r.host.state->played);
  EXPECT_EQ(r.host.state->built_config->sample_rate, 48000u);
  std::vector<float> packet(960, 0.5f);
  // 960 floats are 480 stereo frames; 16383 below is 0.5 × 32767 = 16383.5 with the fraction
  // dropped.
  r.host.state->deliver(packet, 123'456);
  r.host.state->fail_stream(Error("A backend-specific error has occurred: Connection terminated"));
  // The context stopped when run() ran out of work, so it must be restarted before the feeder can
  // move the frame to the source.
  r.ctx.restart();
  r.ctx.run_for(500ms);
  ASSERT_EQ(r.room.source->count(), 1u);
  EXPECT_EQ(r.room.source->frames[0].data, std::vector<int16_t>(960, 16383));
  EXPECT_EQ(r.room.source->frames[0].samples_per_channel, 480u);
  EXPECT_EQ(r.room.source->frames[0].capture_time_us, 123'456);  // the device's time, carried through
  // The capture thread keeps waiting for StopFlag, which this test never sets: leave it be.
  capture.detach();
}

// Each case breaks one step. The set-up must fail with that message, start no thread, release the
// device whenever one was found, and drop its copy of the source after a refused publish.
TEST(SystemAudioSetup, FailuresBeforeSuccessLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(SetupRun&)> arrange;
    std::string message;
    bool publish_tried;
  } cases[] = {
      {"no device", [](SetupRun& r) { r.host.has_device = false; }, "нет устройства вывода по умолчанию", false},
      {"device gone",
       [](SetupRun& r) { r.host.config = Error(std::string(audio_io::kDeviceNotAvailable)); },
       std::string(audio_io::kDeviceNotAvailable), false},
      {"unknown format",
       [](SetupRun& r) { r.host.config = Error(std::string(audio_io::kStreamTypeNotSupported)); },
       std::string(audio_io::kStreamTypeNotSupported), false},
      {"rate below 100 Hz",
       [](SetupRun& r) { r.host.config = audio_io::OutputConfig{99, 2, audio_io::SampleFormat::kF32}; },
       "устройство вывода не годится для кадров по 10 мс: 99 Гц, каналов: 2", false},
      {"no channels",
       [](SetupRun& r) { r.host.config = audio_io::OutputConfig{48000, 0, audio_io::SampleFormat::kF32}; },
       "устройство вывода не годится для кадров по 10 мс: 48000 Гц, каналов: 0", false},
      {"a format the room cannot send",
       [](SetupRun& r) {
         // Passes the frame-shape check with 480 × 80 samples, so the refusal has to come from the
         // room.
         r.host.config = audio_io::OutputConfig{48000, 80, audio_io::SampleFormat::kF32};
         r.room.refuse_source = true;
       },
       "комната не принимает звук в формате устройства вывода: 48000 Гц, каналов: 80", false},
      {"publication refused",
       [](SetupRun& r) { r.room.publish_error = "this track or a track of the same source is already published"; },
       "this track or a track of the same source is already published", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun r;
    c.arrange(r);
    Status s = r.run();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(r.room.published.size(), c.publish_tried ? 1u : 0u);
    EXPECT_TRUE(r.threads.empty());
    // The device is released exactly when the fake host had one to hand out.
    EXPECT_EQ(r.host.state->device_released.load(), r.host.has_device);
    if (c.publish_tried) {
      // A use count of 1 means the set-up kept no reference to the source after the publish
      // failed.
      EXPECT_EQ(r.room.source.use_count(), 1);  // only this test holds it now
    }
  }
}

TEST(SystemAudioSetup, AnI32DeviceStillPublishesAndTheThreadSaysWhy) {
  testing::StatusCapture status;
  SetupRun r;
  r.host.config = audio_io::OutputConfig{48000, 2, audio_io::SampleFormat::kI32};
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(r.room.published.size(), 1u);
  ASSERT_EQ(r.threads.size(), 1u);
  // Runs the capture body synchronously on the test thread.
  r.threads[0]();  // returns at once
  EXPECT_EQ(status.lines(), std::vector<std::string>{"[quorval-screenshare] формат звука I32 не поддержан\n"});
  r.ctx.restart();
  r.ctx.run_for(200ms);  // the feeder sees the channel closed and ends
  // The feeder has ended and given up its reference to the source.
  EXPECT_EQ(r.room.source.use_count(), 1);
}

// A refused thread must exit the process with code 101 and that text. std::exit(0) is reached only
// if the set-up does not exit, which makes the check fail.
TEST(SystemAudioSetupDeathTest, ARefusedThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetupRun r;
        SystemAudioParts parts;
        parts.host = &r.host;
        parts.spawn_thread = [](std::function<void()>) { return Status(Error("Resource temporarily unavailable")); };
        auto f = boost::asio::co_spawn(r.ctx, start_system_audio_with(r.room, make_stop_flag(), parts),
                                       boost::asio::use_future);
        r.ctx.run_for(2s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(101), "failed to spawn thread");
}

}  // namespace
}  // namespace qrvl::audio
