// The PulseAudio backend against a real sound server started here (sound_server.h).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "audio/capture.h"
#include "audio/setup.h"
#include "base/clock.h"
#include "doubles.h"
#include "sound_server.h"

namespace qrvl::audio {
namespace {

using namespace std::chrono_literals;
using testing::StatusCapture;
using testing::Server;

// Fixture whose server() is the test parameter, so each TEST_P runs once per Server value listed
// at the bottom. SoundServerTest::SetUp makes a float32, 48 kHz, stereo null sink the default, and
// the expectations below follow from that.
class PulseTest : public testing::SoundServerTest<Server> {
 protected:
  Server server() const override { return GetParam(); }
};

using testing::tone_frequency;

// The default output device is the null sink that SetUp made default, so its configuration mirrors
// that sink's module arguments.
TEST_P(PulseTest, TheDefaultSinkIsTheOutputDevice) {
  auto device = audio_io::default_host().default_output_device();
  ASSERT_TRUE(device);
  auto config = device->default_output_config();
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->format, audio_io::SampleFormat::kF32);
}

// Runs the full set-up on ctx, which a separate thread keeps running, and plays a 1000 Hz tone for
// 6 s. It then polls the room source every 200 ms until tone_frequency finds a tone or 8 s pass.
TEST_P(PulseTest, APlayedToneReachesTheRoomSourceInTenMillisecondFrames) {
  StatusCapture status;
  testing::FakeRoom room;
  boost::asio::io_context ctx;
  // Without the work guard, ctx.run() would return as soon as the set-up coroutine finished, and
  // nothing would run on parts.feeder_executor afterwards.
  auto work = boost::asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  StopFlag stop = make_stop_flag();
  SystemAudioParts parts;
  parts.feeder_executor = ctx.get_executor();
  auto f = boost::asio::co_spawn(ctx, start_system_audio_with(room, stop, parts), boost::asio::use_future);
  // Calling f.get() before checking that the future is ready could block the test forever if the
  // set-up hangs.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  Status s = f.get();
  ASSERT_TRUE(s.ok()) << s.error().message();
  play_tone(1000, 6);

  std::optional<double> hz;
  auto end = std::chrono::steady_clock::now() + 8s;
  // tone_frequency returns nothing until about 1.3 s past the tone's onset has arrived (a 0.3 s
  // lead plus a 1 s window), so several polls are expected.
  while (!hz && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    std::vector<int16_t> all;
    {
      // The feeder appends frames from the runner thread, so the source's frame list is read only
      // under its mutex.
      std::lock_guard lock(room.source->mutex);
      for (auto& fr : room.source->frames) {
        // One 10 ms frame is 48000 / 100 = 480 samples per channel, times 2 channels, giving 960
        // interleaved int16 values.
        ASSERT_EQ(fr.data.size(), 960u);
        ASSERT_EQ(fr.sample_rate, 48000u);
        ASSERT_EQ(fr.num_channels, 2u);
        all.insert(all.end(), fr.data.begin(), fr.data.end());
      }
    }
    hz = tone_frequency(all);
  }
  *stop = true;
  ASSERT_TRUE(hz) << "no tone within 8 s; frames: " << room.source->count();
  EXPECT_NEAR(*hz, 1000.0, 5.0);
  EXPECT_TRUE(status.lines().empty());
  std::this_thread::sleep_for(300ms);  // the capture thread drops its stream
  ctx.stop();
  runner.join();
}

// Runs run_audio_capture on its own thread against the default device and records when that thread
// returns. The destructor sets stop, waits up to 5 s, joins if the thread ended, and otherwise
// detaches it.
struct RealCapture {
  StopFlag stop = make_stop_flag();
  std::optional<ChunkReceiver> rx;
  // Written by the capture thread and read by the test thread, hence atomic.
  std::atomic<bool> ended{false};
  std::thread thread;

  ::testing::AssertionResult start() {
    auto device = audio_io::default_host().default_output_device();
    if (!device) return ::testing::AssertionFailure() << "no device";
    auto config = device->default_output_config();
    if (!config.ok()) return ::testing::AssertionFailure() << config.error().message();
    auto [tx, r] = make_chunk_channel(1 << 20);
    rx.emplace(std::move(r));
    AudioCaptureJob job{{config->channels, config->sample_rate}, std::move(device), std::move(tx), stop,
                        config->format};
    // The job, including the device and the sender, is moved into the thread, so only the capture
    // side holds the channel's sending end.
    thread = std::thread([this, job = std::move(job)]() mutable {
      run_audio_capture(std::move(job));
      ended = true;
    });
    // The first data can take about 2 s on a null sink.
    auto end = std::chrono::steady_clock::now() + 6s;
    while (!rx->try_recv() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (std::chrono::steady_clock::now() >= end) return ::testing::AssertionFailure() << "no data";
    return ::testing::AssertionSuccess();
  }
  // Polls for up to 5 s and returns the final senders_gone() state, so false means the capture
  // side still holds its sender.
  bool wait_closed() {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!rx->senders_gone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return rx->senders_gone();
  }
  ~RealCapture() {
    *stop = true;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // If start() returned before spawning the thread, there is nothing to join or detach.
    if (!thread.joinable()) return;
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
};

// After the server is SIGKILLed, the capture thread writes exactly one status line and closes the
// channel, but it returns only once stop is set.
TEST_P(PulseTest, ADyingServerIsOneStreamLineAndTheThreadWaitsForStop) {
  StatusCapture status;
  RealCapture cap;
  ASSERT_TRUE(cap.start());
  kill_server();
  const std::string line = "[quorval-screenshare] поток звука: A backend-specific error has occurred: Connection terminated\n";
  ASSERT_TRUE(status.wait_for("поток звука: ", 5s));
  EXPECT_TRUE(cap.wait_closed());
  // Gives any second status line time to appear before the list is compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status.lines(), std::vector<std::string>{line});
  // A failed stream does not end the thread; it keeps waiting for the StopFlag.
  EXPECT_FALSE(cap.ended);
  *cap.stop = true;
  auto end = std::chrono::steady_clock::now() + 3s;
  while (!cap.ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cap.ended);
  EXPECT_EQ(status.lines().size(), 1u);
}

TEST_P(PulseTest, ARemovedSinkIsAnUnpluggedDevice) {
  StatusCapture status;
  RealCapture cap;
  ASSERT_TRUE(cap.start());
  // Only the sink is removed while the server stays up, which is what yields kDeviceNotAvailable
  // instead of a backend error.
  ASSERT_EQ(std::system("pactl unload-module module-null-sink"), 0);
  ASSERT_TRUE(status.wait_for("поток звука: ", 5s));
  EXPECT_EQ(status.lines(), std::vector<std::string>{"[quorval-screenshare] поток звука: " +
                                                     std::string(audio_io::kDeviceNotAvailable) + "\n"});
  EXPECT_TRUE(cap.wait_closed());
}

TEST_P(PulseTest, ADeviceThatWentAwayFailsItsConfigurationAndItsStream) {
  auto device = audio_io::default_host().default_output_device();
  ASSERT_TRUE(device);
  ASSERT_EQ(std::system("pactl unload-module module-null-sink"), 0);
  auto config = device->default_output_config();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), audio_io::kDeviceNotAvailable);
  bool callback_alive = true;
  // The callback captures token. Once the local copy is reset, watch expires only if the failed
  // build destroyed the callback along with its capture.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto built = device->build_input_stream({2, 48000},
                                          audio_io::DataCallbackF32([token](std::span<const float>, int64_t) {}), nullptr);
  token.reset();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), audio_io::kDeviceNotAvailable);
  callback_alive = !watch.expired();
  EXPECT_FALSE(callback_alive);  // the data callback went with the failed build
  // With the server gone as well, a configuration request is a backend failure.
  kill_server();
  auto late = device->default_output_config();
  ASSERT_FALSE(late.ok());
  // rfind(prefix, 0) == 0 checks that the message starts with the backend-error prefix; the text
  // after it varies by server.
  EXPECT_EQ(late.error().message().rfind("A backend-specific error has occurred: ", 0), 0u) << late.error().message();
}

TEST_P(PulseTest, PacketsCarryTheirCaptureTimeAlsoWhenTheReaderWasHeldUp) {
  // The reading thread stands still for 600 ms inside a callback while the server goes on capturing.
  // The packets that were held up arrive with the time they were captured, so the capture times keep
  // step with the number of samples across the hold-up, as they do before and after it.
  auto device = audio_io::default_host().default_output_device();
  ASSERT_TRUE(device);
  struct Packet {
    int64_t captured_us, arrived_us;
    size_t frames;
  };
  struct Got {
    std::mutex mutex;
    std::vector<Packet> packets;
    int64_t hold_at_us = 0;
    bool held = false;
  };
  auto got = std::make_shared<Got>();
  const int64_t start = system_clock().now_us();
  got->hold_at_us = start + 2'500'000;  // past the null sink's start, whose first latencies are long
  auto built = device->build_input_stream(
      {2, 48000}, audio_io::DataCallbackF32([got](std::span<const float> p, int64_t captured_us) {
        const int64_t now = system_clock().now_us();
        bool hold = false;
        {
          std::lock_guard lock(got->mutex);
          got->packets.push_back({captured_us, now, p.size() / 2});
          // Only the first callback at or after hold_at_us sleeps, because held is set in the same
          // locked step.
          hold = !got->held && now >= got->hold_at_us;
          got->held = got->held || hold;
        }
        // The packet is recorded before the sleep, so its arrived_us comes before the stall.
        if (hold) std::this_thread::sleep_for(600ms);
      }),
      nullptr);
  ASSERT_TRUE(built.ok()) << built.error().message();
  ASSERT_TRUE((*built)->play().ok());
  // The hold-up starts about 2.5 s in and lasts 0.6 s, leaving time for the backlog to drain; the
  // reset below ends the stream before the packets are read.
  std::this_thread::sleep_for(4500ms);
  built.value().reset();

  std::lock_guard lock(got->mutex);
  ASSERT_TRUE(got->held);
  // From 1 s before the hold-up on: capture times against the samples counted since the first of them.
  size_t first = 0;
  while (first < got->packets.size() && got->packets[first].arrived_us < got->hold_at_us - 1'000'000) ++first;
  ASSERT_LT(first + 100, got->packets.size());
  const int64_t t0 = got->packets[first].captured_us;
  uint64_t frames = 0;
  int64_t worst_drift = 0, oldest_age = 0;
  for (size_t i = first; i < got->packets.size(); ++i) {
    const Packet& k = got->packets[i];
    // Expected time comes from the total frame count, so truncation does not add up across
    // packets. For example, after 48000 frames the expected time is t0 + 1'000'000 µs.
    const int64_t expected = t0 + static_cast<int64_t>(frames * 1'000'000 / 48000);
    worst_drift = std::max(worst_drift, std::abs(k.captured_us - expected));
    oldest_age = std::max(oldest_age, k.arrived_us - k.captured_us);
    EXPECT_LE(k.captured_us, k.arrived_us) << i;
    frames += k.frames;
  }
  EXPECT_LE(worst_drift, 20'000) << "capture times drift from the sample count";
  // Packets captured during the 600 ms stall arrive late by roughly that much; stamping them with
  // their read time would keep this age small.
  EXPECT_GE(oldest_age, 500'000) << "the held-up sound arrived with its reading time";
  // Once read, the backlog is gone: the last packets are young again.
  EXPECT_LE(got->packets.back().arrived_us - got->packets.back().captured_us, 100'000);
}

// ctx.run_for caps the wait at 10 s, and wait_for(0s) then requires the set-up to have finished
// already.
TEST_P(PulseTest, NoServerMeansNoOutputDevice) {
  kill_server();
  testing::FakeRoom room;
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, start_system_audio_with(room, make_stop_flag(), {}), boost::asio::use_future);
  ctx.run_for(10s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  Status s = f.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "нет устройства вывода по умолчанию");
  EXPECT_TRUE(room.published.empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseTest, ::testing::Values(Server::kPulseAudio, Server::kPipeWire),
                         [](const ::testing::TestParamInfo<Server>& i) {
                           return i.param == Server::kPulseAudio ? "PulseAudio" : "PipeWire";
                         });

}  // namespace
}  // namespace qrvl::audio
