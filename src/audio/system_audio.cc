/*
 * Sets up system audio sharing in a fixed order. It resolves the output device and its default
 * format, checks that the format yields a non-empty 10 ms frame, then gets a room audio source and
 * publishes its track. Next it creates the bounded chunk channel, starts the feeder task on the
 * receiver and starts the capture thread with the sender. A failure before the channel exists
 * returns an error with nothing started; after that, the only failure handled is a refused thread,
 * which ends the process.
 */
#include "audio/system_audio.h"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "audio/capture.h"
#include "audio/chunk_channel.h"
#include "audio/feeder.h"
#include "audio/setup.h"
#include "base/thread.h"
#include "platform/runtime/runtime.h"

namespace qrvl::audio {

FrameShape frame_shape(uint32_t sample_rate, uint16_t channels) {
  FrameShape s;
  // Example: 48000 Hz stereo gives 480 samples per channel and a frame length of 960; 44100 Hz
  // gives 441; any rate below 100 Hz gives 0.
  s.samples_per_channel = sample_rate / 100;
  s.frame_length = static_cast<size_t>(s.samples_per_channel * static_cast<uint32_t>(channels));
  return s;
}

boost::asio::awaitable<Status> start_system_audio_with(room::Room& room, StopFlag stop, SystemAudioParts parts) {
  audio_io::Host& host = parts.host ? *parts.host : audio_io::default_host();
  std::unique_ptr<audio_io::Device> device = host.default_output_device();
  if (!device) co_return Error("нет устройства вывода по умолчанию");
  Result<audio_io::OutputConfig> config = device->default_output_config();
  if (!config.ok()) co_return std::move(config).error();
  const uint32_t rate = config->sample_rate;
  const uint16_t channels = config->channels;
  audio_io::StreamConfig stream_config{channels, rate};

  // A rate below 100 Hz or no channels leaves no sample in a 10 ms frame.
  const FrameShape shape = frame_shape(rate, channels);
  if (shape.frame_length == 0) {
    co_return Error("устройство вывода не годится для кадров по 10 мс: " + std::to_string(rate) + " Гц, каналов: " +
                    std::to_string(channels));
  }

  std::shared_ptr<room::RoomAudioSource> source =
      room.make_audio_source(room::AudioSourceOptions{.echo_cancellation = false,
                                                      .noise_suppression = false,
                                                      .auto_gain_control = false},
                             rate, static_cast<uint32_t>(channels), AUDIO_QUEUE_MS);
  // The room client gives no source for a format it cannot send (too many channels, say).
  if (!source) {
    co_return Error("комната не принимает звук в формате устройства вывода: " + std::to_string(rate) +
                    " Гц, каналов: " + std::to_string(channels));
  }
  room::LocalTrack track = room::create_audio_track(kAudioTrackName, source);
  room::TrackPublishOptions options;
  options.source = room::TrackSource::kScreenShareAudio;
  {
    auto published = co_await room.local_participant().publish_track(std::move(track), options);
    if (!published.ok()) co_return std::move(published).error();
  }  // the publication is not kept

  // Example: 48000 Hz stereo with 2000 ms allowed gives 48000 × 2 × 2000 ÷ 1000 = 192000 samples.
  const size_t max_waiting = static_cast<size_t>(rate) * channels * MAX_WAITING_AUDIO_MS / 1000;
  auto [sender, receiver] = make_chunk_channel(max_waiting);

  AudioFeeder feeder{std::move(receiver), shape.frame_length, std::move(source), rate,
                     static_cast<uint32_t>(channels), shape.samples_per_channel};
  boost::asio::any_io_executor ex =
      parts.feeder_executor ? *parts.feeder_executor : co_await boost::asio::this_coro::executor;
  runtime::spawn(ex, run_audio_feeder(std::move(feeder)));

  // The job sits behind a shared_ptr because it holds a move-only device, while std::function
  // needs a copyable callable. The body moves the job out, so only its first run gets the device
  // and sender.
  auto job = std::make_shared<AudioCaptureJob>(
      AudioCaptureJob{stream_config, std::move(device), std::move(sender), std::move(stop), config->format});
  auto body = [job]() mutable { run_audio_capture(std::move(*job)); };
  Status spawned = parts.spawn_thread ? parts.spawn_thread(body) : spawn_detached("", body);
  if (!spawned.ok()) fatal_exit("failed to spawn thread");
  co_return Status{};
}

// Runs the full set-up with the system host, the detached-thread spawner and the caller's
// executor.
boost::asio::awaitable<Status> start_system_audio(room::Room& room, StopFlag stop) {
  co_return co_await start_system_audio_with(room, std::move(stop), SystemAudioParts{});
}

}  // namespace qrvl::audio
